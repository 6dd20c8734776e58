#include "tools/core/ProcessRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/Utf8.h"

extern char** environ;

namespace tavremul::ProcessRunner {

namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, how long output may still be read from helpers that left its
// process group (and so could not be killed with it) before the run stops listening.
constexpr auto kDrain = std::chrono::seconds(2);
// How long the run waits for killed group members to disappear.
constexpr auto kReapWait = std::chrono::seconds(5);

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

int millisUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

struct Spawn {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    Spawn() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return x.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

bool childHasEnded(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its id, which is also its group's id, stays taken until
    // the group has been dealt with.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid != 0;
}

// Whether a process other than a zombie is still in the group. Killed helpers were handed to
// the system's reaper, which may take its time (or, in a container, never come): a zombie no
// longer runs and counts as gone.
bool groupStillRuns(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool running = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char line[512];
        const ssize_t n = ::read(fd, line, sizeof line - 1);
        ::close(fd);
        if (n <= 0) continue;
        line[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ")".
        const char* close = std::strrchr(line, ')');
        char state = 0;
        long parent = 0, pgrp = 0;
        if (close && std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 &&
            pgrp == group && state != 'Z' && state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

// Kills whatever is left in the group of an ended and reaped leader and waits until nothing of
// it runs any more, so that no helper outlives the run.
void emptyGroup(pid_t group) {
    const auto until = Clock::now() + kReapWait;
    while (::kill(-group, SIGKILL) == 0 && groupStillRuns(group) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::optional<Outcome> run(const std::string& program, const std::vector<std::string>& arguments,
                           double timeoutSeconds) {
    Options options;
    options.timeoutSeconds = timeoutSeconds;
    return run(program, arguments, options);
}

std::optional<Outcome> run(const std::string& program, const std::vector<std::string>& arguments,
                           const Options& options) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    int readEnd = pipeFds[0];
    const int writeEnd = pipeFds[1];

    Spawn spawn;
    // Standard input and error on the null device, output into the pipe, and every other
    // descriptor closed, whatever its close-on-exec flag (another thread may have opened one
    // without it).
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd, 1);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(
        &spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environmentWith(options.environment);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes,
                                 argv.data(), envp.data());
    ::close(writeEnd);
    if (rc != 0) {
        ::close(readEnd);
        return std::nullopt;
    }

    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Outcome outcome;
    std::string collected;
    const auto deadline = Clock::now() + seconds(options.timeoutSeconds);
    Clock::time_point killAt{};  // when the group gets SIGKILL after SIGTERM
    bool killPending = false;
    Clock::time_point drainUntil{};  // when reading stops after the child has ended
    bool ended = false;
    char buffer[65536];

    while (!ended || (readEnd >= 0 && Clock::now() < drainUntil)) {
        if (!ended && childHasEnded(pid)) {
            ended = true;
            drainUntil = Clock::now() + kDrain;
            ::kill(-pid, SIGKILL);  // helpers the child left behind in its group
            continue;
        }
        if (!ended && !outcome.timedOut && Clock::now() >= deadline) {
            outcome.timedOut = true;
            ::kill(-pid, SIGTERM);
            killAt = Clock::now() + seconds(options.graceSeconds);
            killPending = true;
        }
        if (!ended && killPending && Clock::now() >= killAt) {
            ::kill(-pid, SIGKILL);
            killPending = false;
        }

        Clock::time_point wake = ended ? drainUntil : (killPending ? killAt : deadline);
        if (!ended && outcome.timedOut && !killPending) {
            wake = Clock::now() + std::chrono::seconds(1);
        }
        int timeout = millisUntil(wake);
        pollfd fds[2];
        nfds_t count = 0;
        if (readEnd >= 0) fds[count++] = {readEnd, POLLIN, 0};
        if (!ended) {
            if (pidFd >= 0) {
                fds[count++] = {pidFd, POLLIN, 0};
            } else {
                timeout = std::min(timeout, 50);  // no process descriptor: look again soon
            }
        }
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 50)));
            continue;
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 || readEnd < 0 || fds[0].revents == 0) continue;
        const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ::close(readEnd);
            readEnd = -1;
            continue;
        }
        const std::size_t room = options.outputCap - std::min(options.outputCap, collected.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        collected.append(buffer, take);
        if (take < static_cast<std::size_t>(n)) outcome.outputTruncated = true;
    }
    if (readEnd >= 0) ::close(readEnd);
    if (pidFd >= 0) ::close(pidFd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    emptyGroup(pid);
    if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.status = 128 + WTERMSIG(status);
    } else {
        outcome.status = -1;
    }
    outcome.output = utf8::lenient(collected);
    return outcome;
}

}  // namespace tavremul::ProcessRunner
