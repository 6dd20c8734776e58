/*
 * Finds the per-user data folder and creates folders in it with mode 0700. The location is worked
 * out from the environment and nothing is cached, so a changed variable takes effect on the next
 * call. Both creating functions accept a folder that is already there, then check that it really
 * is one; ensurePrivateFolder relies on ensureSupportFolder for the part of the path they share.
 */
#include "foundation/SupportFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tavremul {

namespace fs = std::filesystem;

// An empty HOME counts as unset; the password database comes next, and "/" is the last resort.
static fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path supportFolder() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        base = homeFolder() / ".local" / "share";
    }
    return base / "Tavremul";
}

fs::path ensureSupportFolder() {
    fs::path folder = supportFolder();
    fs::create_directories(folder.parent_path());
    // mkdir sets the mode at creation, so the folder is not open to others even briefly. EEXIST
    // also covers a plain file of that name, hence the check that follows.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create support folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    if (!fs::is_directory(folder)) {
        throw fs::filesystem_error("support folder is not a folder", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    // A folder made by an earlier version, or by hand, may be open to other users.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700 &&
        ::chmod(folder.c_str(), 0700) != 0) {
        throw fs::filesystem_error("cannot make the support folder private", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    return folder;
}

void ensurePrivateFolder(const fs::path& folder) {
    const fs::path support = supportFolder();
    // Compared as text, without touching the disk: <support>/a/b gives "a/b", a sibling gives
    // "../x", and a relative folder against an absolute support path gives an empty result.
    const fs::path inside = folder.lexically_normal().lexically_relative(support);
    const bool underSupport = !inside.empty() && *inside.begin() != "..";
    fs::path made;
    fs::path rest;
    if (underSupport) {
        made = ensureSupportFolder();
        rest = inside == "." ? fs::path() : inside;
    } else {
        made = folder.parent_path();
        fs::create_directories(made);
        rest = folder.filename();
    }
    // Goes down one component at a time, because create_directories would give the new folders the
    // default mode. Existing folders on the way keep their mode.
    for (const fs::path& part : rest) {
        if (part.empty() || part == ".") continue;
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            throw fs::filesystem_error("cannot create folder", made,
                                       std::error_code(errno, std::generic_category()));
        }
        if (!fs::is_directory(made)) {
            throw fs::filesystem_error("not a folder", made,
                                       std::make_error_code(std::errc::not_a_directory));
        }
    }
}

}  // namespace tavremul
