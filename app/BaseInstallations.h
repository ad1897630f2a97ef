#pragma once
// The Free Pascal installations a machine has, wherever they live: the base installations
// Kiln builds on (/usr/local/lib/fpc/<version>), upstream's under /usr/lib/fpc/, Debian's
// packaged compiler under /usr/lib/<triplet>/fpc/, and a user's own beside a bin folder on
// PATH (~/fpc/bin and ~/fpc/lib/fpc/<version>, as upstream's installer lays it out).

#include <string>
#include <vector>

struct BaseInstallation {
    enum class Kind {
        Local, // under /usr/local/lib/fpc/: what Kiln builds on
        Debian, // Debian's packaged compiler, which a base can be set up from
        Upstream, // upstream's layout under /usr/lib/fpc/
        Own, // beside a bin folder on PATH
    };
    std::string version;
    std::string path;
    Kind kind = Kind::Local;
};

// Where to look. Every folder ends with a slash; an empty one is not looked into.
struct BaseRoots {
    std::string local; // /usr/local/lib/fpc/
    std::string upstream; // /usr/lib/fpc/
    std::string debian; // /usr/lib/<triplet>/fpc/
    std::vector<std::string> pathFolders; // PATH's folders, as PATH lists them
};

// The machine's: PATH from the environment, and the triplet this program was built for when
// /usr/lib has its folder, otherwise dpkg-architecture's (asked once).
BaseRoots MachineBaseRoots();

// Every installation found, newest version first; of one version, the local base first,
// then Debian's, upstream's and the user's own. Under the local prefix every folder counts,
// as the request check counts it; elsewhere a version folder counts when it holds a
// compiler (a file named ppc...).
std::vector<BaseInstallation> FindBaseInstallations(const BaseRoots& roots);

// Whether version `a` is newer than `b`: digit runs compare as numbers, the rest as bytes.
bool IsNewerVersion(const std::string& a, const std::string& b);

// Where it lives, as the base-version suggestions show it ("Debian's package,
// /usr/lib/x86_64-linux-gnu/fpc/3.2.2").
std::string DescribeBaseInstallation(const BaseInstallation& base);

// The targets of the table whose units the base at `path` holds, in the table's order:
// what an installation there has already given the user.
std::vector<std::string> TargetsInstalledIn(const std::string& path);

// Where a local base lives and, when it has any, which targets it holds
// ("/usr/local/lib/fpc/3.2.2, with PowerPC Linux, AArch64 Linux").
std::string DescribeLocalBase(const std::string& path);
