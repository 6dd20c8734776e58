/*
 * Gives tests temporary folders, environment changes that undo themselves, child processes and
 * small file helpers. The scoped classes save the old state in the constructor and put it back in
 * the destructor, so objects that change the same variable must end in the reverse order of their
 * creation. run() feeds a child and collects both its outputs in one poll loop, and runOk() adds a
 * test failure when the exit code is not 0. File helpers report errors by throwing.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavremul::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavremul-test-XXXXXX";
    // mkdtemp() replaces the X characters in place, so it needs a writable buffer that ends in a
    // zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Some tests make folders unwritable on purpose; give the owner access back first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Access is restored before the iterator advances, because advancing is what opens the
        // folder. Links are left out: permissions() follows them and would change a target outside
        // the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

static std::optional<std::string> getEnv(const std::string& name) {
    // The value is copied because a later setenv() may invalidate the pointer. An unset variable
    // gives nullopt and an empty one an empty string, so setEnv() can restore either state
    // exactly.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

static void setEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

ScopedSupportFolder::ScopedSupportFolder() : previous_(getEnv("XDG_DATA_HOME")) {
    setEnv("XDG_DATA_HOME", dir_.path().string());
}

ScopedSupportFolder::~ScopedSupportFolder() {
    setEnv("XDG_DATA_HOME", previous_);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(getEnv(name_)) {
    setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() {
    setEnv(name_, previous_);
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    env_.emplace("TZ", zone);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // The variable must be back before tzset() reads it. A plain member would be restored only
    // after this body had ended, hence the optional that is reset by hand.
    env_.reset();
    ::tzset();
}

ProcessResult run(const std::vector<std::string>& argv, const std::string& input,
                  const std::map<std::string, std::string>& extraEnv, int timeoutSeconds) {
    ProcessResult result;
    if (argv.empty()) return result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the spare pipe ends out of the child, while the copies made by dup2()
    // stay open. If the child kept the write end of its own input, it would never see end of file
    // there.
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
        return result;
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // An inherited entry is dropped when extraEnv names it, as getenv() would otherwise find
        // the old value first.
        if (eq != std::string::npos && extraEnv.count(entry.substr(0, eq))) continue;
        envStrings.push_back(entry);
    }
    for (const auto& [k, v] : extraEnv) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // exec wants writable char pointers, so they point into these copies, which must not change
    // from here on. All of it is built before fork(), leaving the child nothing to allocate.
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::setpgid(0, 0);
        ::execvpe(args[0], args.data(), envp.data());
        // Reached only when exec fails: the caller then sees exit code 127 and this text in err.
        // _exit() skips the destructors of static objects, which would otherwise delete the
        // parent's temporary folders.
        const char msg[] = "exec failed\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::signal(SIGPIPE, SIG_IGN);

    std::size_t written = 0;
    int inFd = inPipe[1];
    // With no input the pipe is closed at once, so a child that reads sees end of file. Otherwise
    // writes must not block: a child stuck on a full output pipe would wait for us while we waited
    // for it.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool killed = false;
    // Goes on until both outputs reach end of file and the input is delivered. A grandchild that
    // inherited an output keeps the loop running up to the deadline.
    while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
        pollfd p[3];
        // idx maps a poll slot back to its stream: 0 is out, 1 is err, 2 is the input. Once out is
        // closed, err moves to slot 0 and idx[0] is 1.
        int n = 0, idx[3];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                idx[n++] = i;
            }
        if (inFd >= 0) {
            p[n] = {inFd, POLLOUT, 0};
            idx[n++] = 2;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The negative pid addresses the child's process group, so helpers it started and left in
        // that group end with it.
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        int r = ::poll(p, n, static_cast<int>(std::min<long long>(left, 1000)));
        // After an interrupted poll the revents fields are still the zeros set above, so the pass
        // below does nothing and the loop polls again.
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            if (idx[i] == 2) {
                ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A child that stops reading early causes EPIPE, as SIGPIPE is ignored. The rest
                // of the input is then given up, which is not an error in itself.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written >= input.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
            } else {
                char buf[65536];
                ssize_t rd = ::read(p[i].fd, buf, sizeof buf);
                if (rd > 0)
                    sinks[idx[i]]->append(buf, static_cast<std::size_t>(rd));
                else if (rd == 0 || errno != EINTR) {
                    ::close(p[i].fd);
                    fds[idx[i]] = -1;
                }
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (inFd >= 0) ::close(inFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A timeout or a death by signal leaves the exit code at -1.
    if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

ProcessResult runOk(const std::vector<std::string>& argv, const std::string& input,
                    const std::map<std::string, std::string>& extraEnv) {
    ProcessResult r = run(argv, input, extraEnv);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        // ADD_FAILURE() does not end the test, so the caller still gets the result and carries on.
        ADD_FAILURE() << "command failed (" << r.exitCode << "): " << cmd << "\n" << r.err;
    }
    return r;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const fs::path& path) {
    Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

void writeFile(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state and turns the write into a no-op, so
    // one check covers both.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const fs::path& path, const std::string& text) {
    writeFile(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // The path is computed from the text alone, so links are not resolved: a link b in folder
        // a is listed as "a/b@".
        out.push_back(e.path().lexically_relative(root).string() + (e.is_symlink() ? "@" : ""));
    }
    // Directory iteration has no fixed order, so sorting is what makes two listings comparable.
    std::sort(out.begin(), out.end());
    return out;
}

fs::path sourceDir() {
    return TAVREMUL_SOURCE_DIR;
}

Bytes sha256Of(std::string_view text) {
    Bytes out(32);
    unsigned length = 0;
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return out;
}

Bytes fromHex(const std::string& hex) {
    std::string clean;
    for (char c : hex)
        if (c != ' ' && c != '\n') clean.push_back(c);
    Bytes out;
    if (!parseHex(clean, out)) throw std::invalid_argument("bad hex in test: " + hex);
    return out;
}

}  // namespace tavremul::test
