/*
 * Runs the test host as a child process and talks to its services through curl. A test creates a
 * Host, reads the lines it prints, usually with port() to learn where a service listens, and
 * passes the URL to curl(), which hands the output to parse() and returns an Answer. Output is
 * consumed line by line in order, so lines must be read in the order the host prints them.
 * Destroying the Host ends the child.
 */
#pragma once

// The test host as a child process driven over its standard input and output, and curl as the
// client of the services it serves; shared by the black-box checks of the local services.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/Bytes.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tavremul::test {

using nlohmann::json;

// The test host as a child with pipes on both ends, so that it can be asked for its notes.
class Host {
public:
    // If a pipe cannot be made, the members keep their -1 and no child is started; readLine() then
    // returns nothing.
    Host(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write
        // end of its own input, it would never see that input end. The copies made onto 0 and 1 do
        // not carry the flag and stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {TAVREMUL_TEST_HOST, "--service", "signing"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Holds pointers into the strings of argv, so argv must not change between here and the
        // spawn. The list ends with a null pointer, as the call requires.
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        std::vector<std::string> envText;
        // Inherited variables that the caller sets are left out, so no name appears twice in the
        // child's environment.
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
        std::vector<char*> cenv;
        for (auto& e : envText) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // The program is started by its path, without a PATH search. After a failure pid_ is -1
        // and the destructor has nothing to wait for.
        if (posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Only the parent's ends remain. With the child's output end closed here, reading reports
        // the end once the child has exited.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Host() {
        if (stdin_ >= 0) ::close(stdin_);  // the end of its input stops the host
        if (pid_ > 0) {
            int status = 0;
            // The host gets ten seconds to stop by itself, checked every 5 ms; after that it is
            // killed and still waited for, so no zombie process remains.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::poll(nullptr, 0, 5);
            }
        }
        // Closed last, so the host does not write into a closed pipe while it shuts down.
        if (stdout_ >= 0) ::close(stdout_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::optional<std::string> readLine() {
        // The 30 seconds cover the whole call, not each read, so output that trickles in without a
        // newline cannot extend them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // One read may bring several lines: after "a\nb" the call returns "a", and "b" waits
            // in pending_ for its newline.
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            // A timeout or an interrupted wait goes back to the check of the remaining time.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size());
    }
    pid_t pid() const { return pid_; }

    // The port after "<word> ", 0 when the next line is anything else.
    std::uint16_t port(const std::string& word) {
        auto line = readLine();
        // The line is used up even when it does not match. With the word "http", "http 8080" gives
        // 8080; text that is no number after the word makes stoi throw.
        if (!line || line->rfind(word + " ", 0) != 0) return 0;
        return static_cast<std::uint16_t>(std::stoi(line->substr(word.size() + 1)));
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    json object;
    // The name must be given in lower case, as parse() stores it; of repeated headers the first
    // one counts.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    bool hasCorsHeader() const {
        for (const auto& [n, v] : headers)
            if (n.rfind("access-control-", 0) == 0) return true;
        return false;
    }
};

// Splits curl's "-i" output; interim 1xx heads are skipped.
inline Answer parse(const std::string& out) {
    Answer answer;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = out.find("\r\n\r\n", at);
        // Without a complete head the answer stays as it is, with status 0 if nothing was read.
        if (end == std::string::npos) return answer;
        const std::string head = out.substr(at, end - at);
        at = end + 4;
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
        answer.status = std::stoi(head.substr(9, 3));
        if (answer.status >= 200) {
            // Starts at the end of the status line, which is no header. Each turn then takes the
            // text between two line ends, and the last one runs to the end of the head.
            std::size_t line = head.find("\r\n");
            while (line != std::string::npos) {
                const std::size_t next = head.find("\r\n", line + 2);
                const std::string text = head.substr(
                    line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
                const std::size_t colon = text.find(':');
                std::string name = text.substr(0, colon);
                for (char& c : name)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                // Skips the colon and the space after it.
                answer.headers.emplace_back(name, text.substr(colon + 2));
                line = next;
            }
            answer.body = out.substr(at);
            // The false turns exceptions off: a body that is not JSON gives a discarded value, and
            // the text remains in body.
            answer.object = json::parse(answer.body, nullptr, false);
            return answer;
        }
    }
}

inline Answer curl(const std::string& url, const std::vector<std::string>& options = {}) {
    // The --noproxy option keeps a proxy set in the environment from taking the local requests.
    // HTTP error statuses still exit with 0, so the check below fails only when the transfer
    // itself does.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "120"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    ProcessResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parse(r.out);
}

inline Bytes base64Decode(const std::string& text) {
    // Every four characters give three bytes; three more leave room for an incomplete last group.
    Bytes out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    // The decoder counts padding as zero bytes, so each '=' takes one off: "QQ==" decodes to three
    // bytes, of which one is kept.
    if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

}  // namespace tavremul::test
