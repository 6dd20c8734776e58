/*
 * Turns the pending request files into one ordered list of existing paths and uses the files up on
 * the way. collect() first lists and sorts all request names, so no file is deleted while the
 * folder is still being walked. It then reads each request, has split() cut the text into paths,
 * filters these and removes the file. Nothing is kept between calls: the files themselves are the
 * queue.
 */
#include "app/desktop/ShellInbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>

#include "foundation/AtomicFile.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app::ShellInbox {

namespace fs = std::filesystem;

fs::path folder() {
    return supportFolder() / "gelen";
}

namespace {

// Blanks inside a path stay: "\t/a b " becomes "/a b".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The paths of one request: NUL-separated when it holds a NUL, else one per line.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    const bool nul = text.find('\0') != std::string::npos;
    std::string part;
    for (const char c : text) {
        if (nul ? c == '\0' : (c == '\n' || c == '\r')) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // The last path needs no separator after it. A trailing separator or a "\r\n" pair yields an
    // empty part, which collect() skips.
    parts.push_back(part);
    // NUL-separated paths stay byte for byte, since a file name may begin or end with a blank.
    if (!nul)
        for (auto& p : parts) p = trimmed(p);
    return parts;
}

}  // namespace

std::vector<std::string> collect() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A file named just ".txt" is not a request.
        if (name.size() > 4 && name.ends_with(".txt")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());

    std::vector<std::string> result;
    std::set<std::string> seen;
    for (const auto& name : names) {
        const fs::path request = folder() / name;
        const auto bytes = readFileBytes(request, 16 << 20);
        if (!bytes) {
            std::cerr << "gelen: " << name << ": " << std::strerror(errno ? errno : EIO) << '\n';
            continue;
        }
        const std::string text(bytes->begin(), bytes->end());
        for (const auto& path : split(text)) {
            struct stat st {};
            // stat follows symbolic links, so a dangling link is dropped here.
            if (path.empty() || seen.count(path) || ::stat(path.c_str(), &st) != 0) continue;
            seen.insert(path);
            result.push_back(path);
        }
        if (!fs::remove(request, ec) || ec)
            std::cerr << "gelen: " << name << ": " << ec.message() << '\n';
    }
    return result;
}

}  // namespace tavremul::app::ShellInbox
