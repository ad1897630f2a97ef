<?php
// Installs cross compilers (PowerPC Linux unless targets are named) into an existing
// compiler installation under /usr/local/lib/fpc/<version>. Run by the installer window as
//   php install.php [-set_up_base] [-download] [-install] [-iphone] [-symbolic_link] [-copy_headers]
//       --password_stdin --compiler_target=ppcppc --base_version=... --directory=...
//       [--target=CPU-OS ...]
// (the targets of install/targets.php, built in the order given) with every value in Mac
// OS Roman, and the administrator password, in UTF-8, as the first line of standard input: an argument would show it to every user of the machine. Output
// is line-oriented because the window shows each line; the last line always says whether
// the installation succeeded. `php install.php --debian_source VERSION DIRECTORY` only
// fetches and prepares Debian's source package fpc=VERSION into DIRECTORY.

declare(strict_types=1);

namespace Kiln\Install;

require_once __DIR__ . '/install/settings.php';
require_once __DIR__ . '/install/targets.php';
require_once __DIR__ . '/install/output.php';
require_once __DIR__ . '/install/macroman.php';
require_once __DIR__ . '/install/cleanup.php';
require_once __DIR__ . '/install/arguments.php';
require_once __DIR__ . '/install/tools.php';
require_once __DIR__ . '/install/build.php';
require_once __DIR__ . '/install/target_installation.php';
require_once __DIR__ . '/install/sources.php';
require_once __DIR__ . '/install/base.php';
require_once __DIR__ . '/kiln-helper.php';
require_once __DIR__ . '/install/installer.php';

// The user's language for what the script says: its texts, in English, are the keys of the
// catalogue the application's bundle carries beside it.
function init_translations(): void
{
    if (!function_exists('bindtextdomain')) {
        return;
    }
    setlocale(LC_MESSAGES, '');
    bindtextdomain('kiln', __DIR__ . '/locale');
    bind_textdomain_codeset('kiln', 'UTF-8');
    textdomain('kiln');
}

function main(array $argv): int
{
    ini_set('display_errors', 'stderr');
    init_translations();
    if (array_slice($argv, 1) === ['--list_targets']) {
        echo list_targets_text();
        return 0;
    }
    if (($argv[1] ?? '') === '--debian_source') {
        install_cancel_handlers();
        return debian_source_main(array_slice($argv, 2));
    }
    // Before anything else, so the password leaves the pipe at once.
    $wantsPassword = in_array(PASSWORD_FLAG, array_slice($argv, 1), true);
    $password = $wantsPassword ? read_password_line() : null;
    install_cancel_handlers();
    try {
        if ($wantsPassword && $password === null) {
            throw new Failure(_('no password line arrived on standard input'));
        }
        $request = parse_arguments(array_slice($argv, 1));
        $request->password = $password;
        $installer = new Installer(Settings::fromEnvironment(), $request);
        $installer->run();
        say(_('Installation finished.'));
        return 0;
    } catch (Failure $failure) {
        Cleanup::run();
        say(sprintf(_('Installation failed: %s'), verdict_reason($failure->getMessage())));
        return 1;
    } catch (\Throwable $error) {
        Cleanup::run();
        say(sprintf(_('Installation failed: %s'), sprintf(_('internal error: %s'), verdict_reason($error->getMessage()))));
        return 1;
    }
}

if (PHP_SAPI === 'cli' && isset($argv) && realpath((string) ($_SERVER['SCRIPT_FILENAME'] ?? '')) === __FILE__) {
    exit(main($argv));
}
