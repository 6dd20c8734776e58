#pragma once

// Facts about this computer and this user that the support views report: the operating-system
// version, the locale and time zone, the machine and login names, and the user's folders. Read
// from the environment, /proc and /etc each time (nothing cached here), without the C locale.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavremul::SystemInfo {

// The kernel release and the distribution's name, "6.1.0-18-amd64 (Debian GNU/Linux 12
// (bookworm))"; either part alone when the other is unknown; empty when both are.
std::string osVersion();

// The user's locale identifier from LC_ALL, else LANG, without codeset and modifier ("tr_TR");
// "en_US_POSIX" for the C and POSIX locales and when neither is set.
std::string localeIdentifier();
std::string localeIdentifier(std::optional<std::string_view> lcAll,
                             std::optional<std::string_view> lang);

// The identifier of the current time zone: TZ when it names a zone ("Europe/Istanbul", or a path
// into a zoneinfo folder), else /etc/timezone, else the zone /etc/localtime links to; "UTC" when
// none of them tells.
std::string timeZoneIdentifier();

// The processor architecture of the machine: a short name ("X64", "ARM64", "X86", "ARM", or the
// kernel's own word in capitals for any other) and its word size in bits.
struct Architecture {
    std::string name;
    int bits = 0;
    bool operator==(const Architecture&) const = default;
};
// The machine's, from the kernel (uname), whatever this program was built for.
Architecture architecture();
// The architecture a kernel machine word names ("x86_64", "aarch64", "i686", "armv7l" ...).
Architecture architectureOf(std::string_view machine);

// The host name up to its first dot ("Linux" when the system gives none).
std::string machineName();
// The login name of the user running the process (empty when unknown).
std::string loginName();

// HOME, else the password database's home folder, without a trailing slash.
std::filesystem::path homeFolder();
// The user's Desktop folder: XDG_DESKTOP_DIR of "user-dirs.dirs" in the configuration folder
// (with $HOME expanded), else "Desktop" in the home folder, when that is an existing folder other
// than the home folder itself; otherwise the home folder.
std::filesystem::path desktopFolder();

// When the process started, from /proc/self/stat and the boot time in /proc/stat; nothing when
// they cannot be read.
std::optional<std::chrono::system_clock::time_point> processStartTime();

}  // namespace tavremul::SystemInfo
