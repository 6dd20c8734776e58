#pragma once

// A stopped server answers its last connections on its own thread. A test process ends after
// those threads, so that none still runs (and frees its connections) while the process cleans
// up, which the leak checker would report.

#include <gtest/gtest.h>

#include <chrono>

#include "localservices/http/LocalHTTPServer.h"

namespace tavremul::test {

class JoinStoppedServers : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_TRUE(LocalHTTPServer::waitForStoppedServers(std::chrono::seconds(20)));
    }
};

inline ::testing::Environment* const joinStoppedServers =
    ::testing::AddGlobalTestEnvironment(new JoinStoppedServers);

}  // namespace tavremul::test
