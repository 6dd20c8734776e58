#pragma once

// The one name every temporary file or folder of this program carries, wherever it is made (an
// output's folder, the support folder, the temporary folder):
//
//     .tavremul-<machine>-<pid>-<start>-<random><tail>.tmp
//
// <machine> is eight lower-case hex digits telling this machine (of /etc/machine-id, else of a
// digest of the host name): a folder shared over the network holds temporaries of processes of
// other machines, whose process ids say nothing here. <pid> is the process that made it and
// <start> that process's start time (clock ticks after boot, as /proc/<pid>/stat gives it), so a
// process id taken over by a later process, a later Tavremul among them, is told apart. A process
// killed while writing leaves such a name behind; sweep() removes those of this machine whose
// owner is gone, and nothing else: not a file of another program, of another user, of another
// machine, or of a process that still runs. The ".tmp" ending keeps the names out of folder watch
// and out of the file managers' usual views.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul::TemporaryNames {

// A new name of the scheme for this process; `tail` (an extension such as ".pdf") goes before
// the ".tmp" ending.
std::string make(std::string_view tail = {});

// This machine's tag in the names.
const std::string& machineTag();

// The process that made the temporary called `name`, when the name is of the scheme.
struct Owner {
    long pid = 0;
    unsigned long long start = 0;
    std::string machine = machineTag();
    friend bool operator==(const Owner&, const Owner&) = default;
};
std::optional<Owner> ownerOf(std::string_view name);

// This process, as its temporaries name it.
Owner self();

// Whether `owner` still runs: the process exists, is no zombie and started when the name says.
// Without /proc to tell, any existing process counts as running; so does every process of
// another machine.
bool isRunning(const Owner& owner);

// A new file of the scheme in `folder`, made exclusively (O_EXCL, O_NOFOLLOW) with `mode` as the
// umask leaves it. Returns its descriptor (close-on-exec, read and write) and sets `created`; -1
// with errno set when it cannot be made.
int createFile(const std::filesystem::path& folder, unsigned mode, std::filesystem::path& created,
               std::string_view tail = {});

// A new private folder (0700) of the scheme in `parent`, made with its missing parents. Throws
// std::filesystem::filesystem_error.
std::filesystem::path createFolder(const std::filesystem::path& parent);

// Removes from `folder` (not below it) every file, symbolic link or folder of the scheme that
// belongs to this user and this machine and whose owner no longer runs. Never throws; returns how
// many went.
std::size_t sweep(const std::filesystem::path& folder);

// Where temporaries were made, remembered across runs so that the start's sweep also reaches
// the folders that no setting names (a signed file beside its source, a tool's destination).
// Off (empty path) until the application names its journal; the process's first temporary in a
// folder appends that folder to the journal.
void rememberFoldersIn(const std::filesystem::path& journal);

// Sweeps `folders`, then every folder of the journal, and keeps in the journal only those that
// still hold a temporary of a running process. Never throws; returns how many went.
std::size_t sweepAtStart(const std::vector<std::filesystem::path>& folders);

// Test seam: called with every temporary made, right after it exists (a file still empty).
void setCreatedObserverForTesting(std::function<void(const std::filesystem::path&)> observer);

}  // namespace tavremul::TemporaryNames
