/*
 * Turns the command line into a KilnOptions and supplies the usage and version texts. One pass
 * over the arguments fills in the fields, using two tables that tie option names to members, and
 * the mode is settled only after it, so options may come in any order. An unknown argument or a
 * missing value ends the pass at once with an error, even when --help came before it. Whether the
 * options go together is checked last, once it is known if --no-window was among them.
 */
#include "app/KilnOptions.h"
#include "app/Translation.h"

#include <optional>

#ifndef KILN_VERSION
// Used when the build defines no version; the version text is then "kiln 0". A definition from the
// build has to be a quoted string, since it is appended to a std::string.
#define KILN_VERSION "0"
#endif

namespace {

// Ties an option without a value to the bool it sets. A new one needs a member in KilnOptions, a
// row in the table below and a line in the usage text, which is not made from the table.
struct Flag {
    const char* name;
    bool KilnOptions::*field;
};

constexpr Flag kFlags[] = {
    { "--download", &KilnOptions::download },
    { "--install", &KilnOptions::install },
    { "--iphone", &KilnOptions::iphone },
    { "--symbolic-link", &KilnOptions::symbolicLink },
    { "--copy-headers", &KilnOptions::copyHeaders },
    { "--uninstall", &KilnOptions::uninstall },
    { "--replace-existing", &KilnOptions::replaceExisting },
    { "--set-up-base", &KilnOptions::setUpBase },
    { "--password-stdin", &KilnOptions::passwordStdin },
};

// An option with a value. The field is optional so that "not given" stays apart from "given
// empty": "--directory=" stores an empty string.
struct TextOption {
    std::string name;
    std::optional<std::string> KilnOptions::*field;
};

const TextOption kTextOptions[] = {
    { "--directory", &KilnOptions::directory },
    { "--base-version", &KilnOptions::baseVersion },
};

} // namespace

Result<KilnOptions> ParseKilnOptions(const std::vector<std::string>& arguments)
{
    KilnOptions o;
    bool noWindow = false;
    std::optional<std::string> formFlag; // the first flag that only --no-window takes
    bool help = false, version = false, listTargets = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The options that end in a continue never reach formFlag at the bottom of the loop, so
        // they are accepted without --no-window.
        if (argument == "--no-window") {
            noWindow = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            help = true;
            continue;
        }
        if (argument == "--version") {
            version = true;
            continue;
        }
        if (argument == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (argument == "--list-targets") {
            listTargets = true;
            continue;
        }
        bool known = false;
        if (argument == "--target") {
            // Checked before the index moves on, so the last argument is never read past. Whatever
            // follows is taken as the value, even when it starts with a dash.
            if (i + 1 == arguments.size())
                return Error(Format(Tr("%s needs a value"), "--target"));
            o.targets.push_back(arguments[++i]);
            known = true;
        } else if (argument.starts_with("--target=")) {
            // 9 is the length of "--target=", so "--target=arm-linux" adds "arm-linux". Each use
            // adds to the list, while a repeated text option replaces its earlier value.
            o.targets.push_back(argument.substr(9));
            known = true;
        }
        for (const Flag& flag : kFlags) {
            // The whole argument has to match, so a flag with a value, such as "--install=1", ends
            // up as an unknown option.
            if (argument == flag.name) {
                o.*flag.field = true;
                known = true;
            }
        }
        for (const TextOption& option : kTextOptions) {
            if (argument == option.name) {
                if (i + 1 == arguments.size())
                    return Error(Format(Tr("%s needs a value"), option.name.c_str()));
                // Moves the index past the value, so the outer loop does not read it as an option.
                // `argument` still refers to the option's name, which the rest of this pass relies
                // on.
                o.*option.field = arguments[++i];
                known = true;
            } else if (argument.starts_with(option.name + "=")) {
                // For "--directory=/src" the name has 11 characters, so the value starts at 12 and
                // is "/src".
                o.*option.field = argument.substr(option.name.size() + 1);
                known = true;
            }
        }
        if (!known)
            return Error(
                Format(argument.starts_with("-") ? Tr("unknown option %s") : Tr("unexpected argument %s"),
                    argument.c_str()));
        // Only remembered here, because --no-window may still follow. The value is cut off for the
        // message: "--target=arm-linux" gives "--target". Without a "=" find returns npos and
        // substr keeps the whole argument.
        if (!formFlag)
            formFlag = argument.substr(0, argument.find('='));
    }
    // The order is the precedence: help, then version, then the target list. Any of them skips the
    // checks further down, so "--help --install" shows the help instead of complaining about
    // --install.
    if (help) {
        o.mode = KilnOptions::Mode::Help;
    } else if (version) {
        o.mode = KilnOptions::Mode::Version;
    } else if (listTargets) {
        o.mode = KilnOptions::Mode::ListTargets;
    } else if (noWindow) {
        o.mode = KilnOptions::Mode::NoWindow;
        // Can only be judged after the loop, since the two options may come in either order.
        if (o.quiet)
            return Error(Tr("--quiet is only for the window: with --no-window the log goes to standard "
                            "output alone"));
    } else if (formFlag) {
        // Refused rather than ignored, so that nobody gets a window that silently dropped what was
        // asked for. With no form option either, the mode keeps its default, the window.
        return Error(Format(Tr("%s is only for --no-window"), formFlag->c_str()));
    }
    return o;
}

// Joined from four separately translated pieces, with the blank lines between them added outside
// the translations. The option names are written out by hand, so a change to the parser or its
// tables has to be repeated here.
std::string KilnUsage()
{
    // Translators: keep the option names and the layout; the descriptions start in column 27.
    return std::string(Tr("Usage: kiln [--quiet]\n"
                          "  or:  kiln --no-window [OPTION]...\n"
                          "  or:  kiln --list-targets\n"
                          "Installs Free Pascal cross compilers (by default the PowerPC one, ppcppc) into\n"
                          "an existing Free Pascal installation under /usr/local/lib/fpc/.\n"
                          "\n"
                          "Without --no-window, kiln opens the installer window; each line of the\n"
                          "installation's log is then also written to standard error.\n"))
        + "\n"
        + Tr("  --quiet                 in the window: do not echo the log on standard error\n"
             "  --no-window             run in the terminal: fill in the form from the options\n"
             "                          below, press Install once and show the log on\n"
             "                          standard output; Ctrl-C cancels\n"
             "  --download              download the sources into the directory\n"
             "  --install               build and install the compiler\n"
             "  --iphone                install the iPhone headers (from DIR/iphone/units)\n"
             "  --symbolic-link         create a symbolic link to the installed compiler\n"
             "  --copy-headers          copy the headers (from DIR/headers)\n"
             "  --uninstall             remove the cross compiler Kiln installed, and put back\n"
             "                          what it replaced (no DIR needed)\n"
             "  --replace-existing      let the installation replace compilers, links and folders\n"
             "                          in the base that Kiln did not put there (kept for\n"
             "                          --uninstall to put back)\n"
             "  --set-up-base           when the base version has no base installation under\n"
             "                          /usr/local/lib/fpc/, set one up first from Debian's\n"
             "                          packaged Free Pascal of that version\n"
             "  --target CPU-OS         build for this target (repeatable; by default\n"
             "                          powerpc-linux alone)\n"
             "  --directory DIR         the source directory (it must exist unless --download)\n"
             "  --base-version VERSION  the version of the installed compiler to build on,\n"
             "                          such as 3.2.2 (by default the newest one installed\n"
             "                          under /usr/local/lib/fpc/, or without one there the\n"
             "                          newest Free Pascal found elsewhere)\n"
             "  --password-stdin        read the password from the first line of standard\n"
             "                          input instead of asking on the terminal\n"
             "      --list-targets      list the targets, with their Debian packages, and exit\n"
             "  -h, --help              show this help and exit\n"
             "      --version           show the version and exit\n")
        + "\n"
        + Tr("Exit status with --no-window:\n"
             "  0      the installation finished\n"
             "  1      the installation failed (the install script says why), or standard\n"
             "         output could not be written\n"
             "  2      the options or the form were not accepted\n"
             "  126    the install script could not be started\n"
             "  128+N  the install script was stopped by signal N\n"
             "  130    cancelled with Ctrl-C (143 after SIGTERM, 129 after SIGHUP)\n")
        + "\n" + Tr("See kiln(1) for more.\n");
}

std::string KilnVersionText()
{
    return std::string("kiln ") + KILN_VERSION + "\n";
}
