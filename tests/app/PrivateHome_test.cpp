// The private home every test that starts the program runs in: each address the program reaches
// on its own (update feed, desk sources, timestamp servers) is a loopback address there.

#include <gtest/gtest.h>

#include <string>

#include "ProgramRun.h"
#include "desk/model/DeskSources.h"
#include "support/UpdateCheck.h"

namespace tavremul {
namespace {

bool onLoopback(const std::string& address) {
    for (const char* start : {"http://127.0.0.1:", "https://127.0.0.1:", "ws://127.0.0.1:"})
        if (address.starts_with(start)) return true;
    return false;
}

TEST(PrivateHome, EveryAddressOfTheProgramIsOnLoopback) {
    const test::PrivateHome home;
    const auto env = home.environment();
    for (const auto& [source, config] : DeskSources::load(env, std::string("{}"))) {
        SCOPED_TRACE(deskSourceKey(source));
        for (const auto& address :
             {config.apiRoot, config.authRoot, config.webRoot, config.wsURL}) {
            ASSERT_TRUE(address);
            EXPECT_TRUE(onLoopback(*address)) << *address;
        }
    }
    const std::string feed = UpdateCheck::feedAddress(env, home.path("none.txt"));
    EXPECT_TRUE(onLoopback(feed)) << feed;
    ASSERT_TRUE(env.contains("TAVREMUL_TSA_URLS"));
    EXPECT_TRUE(onLoopback(env.at("TAVREMUL_TSA_URLS")));
    // Nothing listens there: a start fails at once and quietly.
    EXPECT_FALSE(test::listening(home.closedPort));
}

}  // namespace
}  // namespace tavremul
