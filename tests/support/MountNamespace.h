#pragma once
// How this machine lets a test mount in a namespace of its own, if at all: the unshare(1)
// flags ("-m" as root, "-Urm" as a user with user namespaces), or nothing. The probe makes
// a real bind mount, so a namespace that allows no mount counts as none.

#include <cstdlib>
#include <optional>
#include <string>

inline const std::optional<std::string>& UnshareFlags()
{
    static const std::optional<std::string> s_flags = []() -> std::optional<std::string> {
        for (const char* flags : { "-m", "-Urm" }) {
            std::string command = std::string("/usr/bin/unshare ") + flags
                + " /bin/sh -c 'mount --bind /usr/local/lib /usr/local/lib' >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0)
                return std::string(flags);
        }
        return std::nullopt;
    }();
    return s_flags;
}
