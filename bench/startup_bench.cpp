// Benchmark of the start-up (not a test): the time from exec of `tavremul --arka-plan` to the
// first 200 answer of GET "/api/health" on the plain port, the resident memory once the start
// has settled (2 s later, the TLS start done), and the time from SIGTERM to the end of the
// process. Each run has a private home, runtime folder and ports. Two second launches (a plain
// `tavremul`, as a user starts it again) are timed from exec to their end: one 100 ms after the
// first copy was started, while it is still starting, and one once it answers health.
//
//   bench_startup [RUNS]          10 runs by default
//
// It uses the display and session bus it is given: run it under xvfb-run and
// tests/support/scripts/with-gnome-keyring.sh for the whole start (tray, secret store, port
// 5051), or with QT_QPA_PLATFORM=offscreen and no bus for the start without them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool healthy(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char request[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char head[16] = {};
        if (::poll(&p, 1, 2000) > 0 && ::recv(fd, head, 12, MSG_WAITALL) == 12)
            ok = std::string(head, 12) == "HTTP/1.1 200";
    }
    ::close(fd);
    return ok;
}

long residentKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The program with `argv` and `envp`, its standard streams on /dev/null.
pid_t spawn(char** argv, char** envp) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    return pid;
}

// Starts a plain second launch with `envp` and waits for its end: the milliseconds it took
// (negative when it did not end within 20 s or did not end with 0, having found no running copy
// to hand over to).
double secondLaunch(char** envp) {
    std::string program = TAVREMUL_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, envp);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() - start > std::chrono::seconds(20)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run {
    double startMs = -1, stopMs = -1;
    double secondDuringStartMs = -1, secondAfterStartMs = -1;
    long rssKiB = -1, peakKiB = -1;
    int exitCode = -1;
};

Run once() {
    char pattern[] = "/tmp/tavremul-bench-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    for (const char* name : {"home", "data", "config", "cache", "run"})
        fs::create_directories(home / name);
    ::chmod((home / "run").c_str(), 0700);
    const std::uint16_t plain = freePort(), tls = freePort();

    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                 "XDG_RUNTIME_DIR=", "TAVREMUL_TEST_PORTS="})
            replaced = replaced || entry.rfind(name, 0) == 0;
        if (!replaced) entries.push_back(entry);
    }
    entries.push_back("HOME=" + (home / "home").string());
    entries.push_back("XDG_DATA_HOME=" + (home / "data").string());
    entries.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    entries.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    entries.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    entries.push_back("TAVREMUL_TEST_PORTS=5050=" + std::to_string(plain) +
                      ",5051=" + std::to_string(tls));
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TAVREMUL_PROGRAM, background = "--arka-plan";
    char* argv[] = {program.data(), background.data(), nullptr};

    Run run;
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, envp.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.secondDuringStartMs = secondLaunch(envp.data());
    while (!healthy(plain)) {
        if (Clock::now() - start > std::chrono::seconds(20)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (healthy(plain))
        run.startMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.secondAfterStartMs = secondLaunch(envp.data());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run.rssKiB = residentKiB(pid, "VmRSS:");
    run.peakKiB = residentKiB(pid, "VmHWM:");

    const auto stop = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    fs::remove_all(home);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::vector<double> starts, stops, rss, peaks, during, after;
    for (int i = 0; i < runs; ++i) {
        const Run r = once();
        std::printf(
            "run %2d: health after %7.1f ms, resident %6.1f MB (peak %6.1f MB), "
            "stopped in %6.1f ms, exit %d; second launch answered in %7.1f ms while starting, "
            "%7.1f ms once started\n",
            i + 1, r.startMs, r.rssKiB / 1024.0, r.peakKiB / 1024.0, r.stopMs, r.exitCode,
            r.secondDuringStartMs, r.secondAfterStartMs);
        if (r.startMs < 0 || r.exitCode != 0 || r.secondDuringStartMs < 0 ||
            r.secondAfterStartMs < 0) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        starts.push_back(r.startMs);
        stops.push_back(r.stopMs);
        rss.push_back(r.rssKiB / 1024.0);
        peaks.push_back(r.peakKiB / 1024.0);
        during.push_back(r.secondDuringStartMs);
        after.push_back(r.secondAfterStartMs);
    }
    std::printf(
        "median of %d: health after %.1f ms (min %.1f, max %.1f), resident %.1f MB "
        "(peak %.1f MB), stop %.1f ms\n",
        runs, median(starts), *std::min_element(starts.begin(), starts.end()),
        *std::max_element(starts.begin(), starts.end()), median(rss), median(peaks), median(stops));
    std::printf(
        "second launch answered: while starting %.1f ms (max %.1f), once started %.1f ms "
        "(max %.1f)\n",
        median(during), *std::max_element(during.begin(), during.end()), median(after),
        *std::max_element(after.begin(), after.end()));
    return 0;
}
