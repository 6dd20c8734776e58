#pragma once

// Descriptors of the kind the local services hold (a listening loopback socket) and a file, both
// opened without close-on-exec, as a careless library or another thread might leave them; the
// tests check that none of them reaches a child process.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavremul::test {

class InheritableDescriptors {
public:
    explicit InheritableDescriptors(const std::filesystem::path& file) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(listener_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        struct stat st {};
        EXPECT_EQ(::fstat(listener_, &st), 0);
        socketLink_ = "socket:[" + std::to_string(st.st_ino) + "]";
        file_ = ::open(file.c_str(), O_RDONLY);
        EXPECT_GE(file_, 0);
    }
    ~InheritableDescriptors() {
        ::close(listener_);
        ::close(file_);
    }
    // What /proc/<pid>/fd/<n> reads for the socket.
    const std::string& socketLink() const { return socketLink_; }

private:
    int listener_ = -1;
    int file_ = -1;
    std::string socketLink_;
};

}  // namespace tavremul::test
