#pragma once

// A tray host (trayer) on the test's X server for as long as the object lives, so that tray
// items embed as they do in a desktop panel. Quiet: its output goes to /dev/null.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tavremul::test {

class TrayHost {
public:
    TrayHost() {
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype",
                     "pixel", "--width", "200", "--heighttype", "pixel", "--height", "24",
                     "--SetDockType", "true", nullptr);
            ::_exit(127);
        }
    }
    ~TrayHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace tavremul::test
