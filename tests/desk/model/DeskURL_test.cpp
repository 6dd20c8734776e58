#include <gtest/gtest.h>

#include "desk/model/DeskSource.h"
#include "desk/model/DeskURL.h"

using namespace tavremul;

TEST(DeskURL, LoopbackOnlyForLocalhostAndLiteralLoopbackAddresses) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"127.0.0.1", true},
        {"127.255.0.1", true},
        {"127.000.0.1", true},
        {"[127.0.0.1]", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[0:0:0:0:0:0:0:1]", true},
        // Forms a name resolver would see first, or that name another machine.
        {"127.0..0.1", false},
        {"localhost.example", false},
        {"my.localhost", false},
        {"localhost.", false},
        {"127.1", false},
        {"127.0.0", false},
        {"127.0.0.1.", false},
        {"127.0.0.1.5", false},
        {"127.0.0.256", false},
        {"127.0.0.0001", false},
        {"+127.0.0.1", false},
        {"127.+0.0.1", false},
        {"0127.0.0.1", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::2", false},
        {"0::1", false},
        {"::ffff:127.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DeskURL::isLoopback(c.host), c.loopback) << c.host;
}

TEST(DeskURL, DefaultPortByScheme) {
    EXPECT_EQ(DeskURL::defaultPort("https"), 443);
    EXPECT_EQ(DeskURL::defaultPort("WSS"), 443);
    EXPECT_EQ(DeskURL::defaultPort("http"), 80);
    EXPECT_EQ(DeskURL::defaultPort("Ws"), 80);
    EXPECT_EQ(DeskURL::defaultPort("ftp"), std::nullopt);
    EXPECT_EQ(DeskURL::defaultPort(""), std::nullopt);
}

TEST(DeskURL, EscapeKeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b/\xC3\xA7?&=", "a%20b%2F%C3%A7%3F%26%3D"},
        {"-._~AZaz09", "-._~AZaz09"},
        {"", ""},
        {"a+b%c#d", "a%2Bb%25c%23d"},
        {"\xFF\n", "%FF%0A"},  // bytes that are not UTF-8 are escaped as they are
        {std::string("\0x", 2), "%00x"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeskURL::escape(c.in), c.out) << c.in;
}

TEST(DeskURL, ParseSplitsAnAddressIntoItsParts) {
    const auto parts = DeskURL::parse("HTTPS://user:pw@Desk.Example:8443/a/b%20c?x=1&y=/?#top");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "HTTPS");
    EXPECT_EQ(parts->userInfo, "user:pw");
    EXPECT_EQ(parts->host, "Desk.Example");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->path, "/a/b%20c");
    EXPECT_EQ(parts->query, "x=1&y=/?");
    EXPECT_EQ(parts->fragment, "top");

    const auto v6 = DeskURL::parse("wss://[::1]:9000/ws/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, 9000);
    EXPECT_EQ(v6->path, "/ws/");

    const auto relative = DeskURL::parse("desk.example/api");
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->scheme, std::nullopt);
    EXPECT_EQ(relative->host, std::nullopt);

    const auto emptyPort = DeskURL::parse("https://desk.example:/x");
    ASSERT_TRUE(emptyPort);
    EXPECT_EQ(emptyPort->port, std::nullopt);

    for (const char* bad :
         {"https://desk example", "https://desk.example/a b", " https://x", "https://x/%zz",
          "https://x/%4", "https://[::1", "https://[nothex]/", "https://[::1]x/",
          "https://x:99999/", "https://x:8a/", "https://a@b@c/", "1http://x/", ":x",
          "https://x/\xC3\xA7", "https://x/#a#b"})
        EXPECT_FALSE(DeskURL::parse(bad)) << bad;
    // A NUL inside brackets must not cut the address check short.
    EXPECT_FALSE(DeskURL::parse(std::string("https://[fe80::\0@1]/", 20)));
    EXPECT_FALSE(DeskURL::parse(std::string("https://x\0.example/", 19)));
}

TEST(DeskSourceConfig, RootAndStreamRules) {
    struct Case {
        std::optional<std::string> address;
        bool root;
        bool stream;
    } cases[] = {
        {"https://desk.example", true, false},
        {"HTTPS://DESK.EXAMPLE/api", true, false},
        {"https://user@desk.example:1/p?q#f", true, false},
        {"http://127.0.0.1:8080/api", true, false},
        {"http://localhost/api", true, false},
        {"http://[::1]:8080", true, false},
        {"wss://desk.example/ws/events", false, true},
        {"WSS://desk.example", false, true},
        {"ws://127.0.0.1:9000/ws", false, true},
        {"ws://localhost/ws", false, true},
        {"ws://[::1]/ws", false, true},
        {"ws://desk.example/ws", false, false},
        {"http://desk.example", false, false},
        {"http://127.0..0.1/api", false, false},
        {"http://localhost.example/api", false, false},
        {"ftp://desk.example", false, false},
        {"https://", false, false},
        {"https:///api", false, false},
        {"wss:///ws", false, false},
        {"https:desk.example", false, false},
        {"desk.example/api", false, false},
        {"https://desk example", false, false},
        {"", false, false},
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const std::string shown = c.address.value_or("(none)");
        EXPECT_EQ(DeskSourceConfig::isValid(c.address), c.root) << shown;
        EXPECT_EQ(DeskSourceConfig::isValidWebSocket(c.address), c.stream) << shown;
    }
}

TEST(DeskSourceConfig, WebOriginDropsPathAndDefaultPort) {
    struct Case {
        std::optional<std::string> webRoot;
        std::optional<std::string> origin;
    } cases[] = {
        {"HTTPS://Desk.Example.COM:443/path/", "https://desk.example.com"},
        {"HTTPS://Desk.Example.COM:8443/path", "https://desk.example.com:8443"},
        {"https://desk.example", "https://desk.example"},
        {"https://desk.example:", "https://desk.example"},
        {"https://desk.example:80", "https://desk.example:80"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"https://[::1]:8443/app", "https://[::1]:8443"},
        {"https://[::1]:443", "https://[::1]"},
        {"http://[FE80::1]", "http://[fe80::1]"},
        {"https://user:secret@desk.example/", "https://desk.example"},
        {"ftp://files.example:21", "ftp://files.example:21"},  // no default port to leave out
        {"ftp://files.example", "ftp://files.example"},
        {std::nullopt, std::nullopt},
        {"desk.example/path", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://desk example", std::nullopt},
    };
    for (const auto& c : cases) {
        DeskSourceConfig config;
        config.webRoot = c.webRoot;
        EXPECT_EQ(config.webOrigin(), c.origin) << c.webRoot.value_or("(none)");
    }
}

TEST(DeskSource, KeysAndCodedForm) {
    EXPECT_EQ(deskSourceKey(DeskSource::tavremul), "tavremul");
    EXPECT_EQ(deskSourceKey(DeskSource::marovelt), "marovelt");
    EXPECT_EQ(deskSourceFromKey("marovelt"), DeskSource::marovelt);
    EXPECT_EQ(deskSourceFromKey("Marovelt"), std::nullopt);
    EXPECT_EQ(allDeskSources[0], DeskSource::tavremul);
    EXPECT_LT(DeskSource::tavremul, DeskSource::marovelt);

    EXPECT_EQ(deskSourceToJSON(DeskSource::marovelt).dump(), "1");
    EXPECT_EQ(deskSourceFromJSON(nlohmann::json(0)), DeskSource::tavremul);
    EXPECT_EQ(deskSourceFromJSON(nlohmann::json(1)), DeskSource::marovelt);
    for (const auto& bad : {nlohmann::json(2), nlohmann::json(-1), nlohmann::json("0"),
                            nlohmann::json(nullptr), nlohmann::json(0.5)})
        EXPECT_EQ(deskSourceFromJSON(bad), std::nullopt) << bad.dump();
}
