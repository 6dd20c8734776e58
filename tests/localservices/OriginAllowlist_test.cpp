/*
 * Checks how a comma- or semicolon-separated environment value becomes a set of normalized origins
 * and how that set answers lookups. The first two tests call the normalizing and building steps
 * directly. The last one uses the state shared through the static methods: it is filled from the
 * environment at a lookup and then kept, so the variable has to be set and the state reset before
 * the first isAllowed(). It resets again at the end so that a later lookup reads the environment
 * afresh.
 */
#include "localservices/OriginAllowlist.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace tavremul {
namespace {

std::set<std::string> defaultSet() {
    std::set<std::string> s;
    for (auto d : OriginAllowlist::defaults) s.insert(std::string(d));
    return s;
}

TEST(OriginAllowlist, Normalize) {
    EXPECT_EQ(OriginAllowlist::normalize(" \tHTTPS://Example.COM:8443///\n"),
              "https://example.com:8443");
    // Trimming covers Unicode white space too: U+00A0 in front and U+2028 behind, written as UTF-8
    // bytes.
    EXPECT_EQ(OriginAllowlist::normalize("\xC2\xA0https://a.b/\xE2\x80\xA8"), "https://a.b");
    EXPECT_EQ(OriginAllowlist::normalize("///"), "");
    // Only trailing slashes go; a path is kept.
    EXPECT_EQ(OriginAllowlist::normalize("https://a.b/path/"), "https://a.b/path");
}

TEST(OriginAllowlist, BuildFromEnvironment) {
    // Six built-in origins in their order: Marovelt's web application and administration site,
    // kevran with and without "www.", our own web application and administration site.
    const std::vector<std::string> order = {
        "https://app.marovelt.com.tr", "https://yonetim.marovelt.com.tr",
        "https://www.kevran.com.tr",   "https://kevran.com.tr",
        "https://app.tavremul.com.tr", "https://yonetim.tavremul.com.tr"};
    EXPECT_EQ(std::vector<std::string>(OriginAllowlist::defaults.begin(),
                                       OriginAllowlist::defaults.end()),
              order);
    for (auto d : OriginAllowlist::defaults) {
        EXPECT_EQ(d.substr(0, 8), "https://");
        // Each default is already in normal form, so defaultSet() may copy them without
        // normalizing.
        EXPECT_EQ(OriginAllowlist::normalize(d), d);
    }
    EXPECT_EQ(OriginAllowlist::build(std::nullopt), defaultSet());
    EXPECT_EQ(OriginAllowlist::build(""), defaultSet());

    auto set = OriginAllowlist::build("  HTTP://LocalHost:8080/ ;;https://b.example, ");
    auto expected = defaultSet();
    expected.insert("http://localhost:8080");
    expected.insert("https://b.example");
    EXPECT_EQ(set, expected);

    // Pieces of "/" only add nothing; a tab is trimmed at the ends but not a separator.
    set = OriginAllowlist::build("///,\thttps://c.example\t,https://d.example\thttps://e.example");
    expected = defaultSet();
    expected.insert("https://c.example");
    expected.insert("https://d.example\thttps://e.example");
    EXPECT_EQ(set, expected);
}

TEST(OriginAllowlist, AllowedOriginsAndRuntimeAdditions) {
    test::ScopedEnv env(OriginAllowlist::environmentVariable, "https://Extra.example:444");
    OriginAllowlist::resetForTesting();

    EXPECT_TRUE(OriginAllowlist::isAllowed("HTTPS://WWW.KEVRAN.COM.TR/"));
    EXPECT_FALSE(OriginAllowlist::isAllowed("https://www.tavremul.com.tr"));
    EXPECT_TRUE(OriginAllowlist::isAllowed("https://extra.example:444"));
    EXPECT_FALSE(OriginAllowlist::isAllowed("https://extra.example"));
    // The port is compared as text: ":443" is not folded into the https default.
    EXPECT_FALSE(OriginAllowlist::isAllowed("https://www.kevran.com.tr:443"));
    EXPECT_FALSE(OriginAllowlist::isAllowed("null"));
    EXPECT_FALSE(OriginAllowlist::isAllowed("https://evil.example"));

    // The environment is read once.
    {
        test::ScopedEnv later(OriginAllowlist::environmentVariable, "https://late.example");
        EXPECT_FALSE(OriginAllowlist::isAllowed("https://late.example"));
    }

    OriginAllowlist::allow("  https://Desk.Example/ ");
    OriginAllowlist::allow("///");
    EXPECT_TRUE(OriginAllowlist::isAllowed("https://desk.example"));
    // "///" normalizes to the empty string, which allow() must drop, or an empty origin would
    // match.
    EXPECT_FALSE(OriginAllowlist::isAllowed(""));

    OriginAllowlist::resetForTesting();
    // Setting the variable after the reset is early enough, because the next isAllowed() does the
    // reading.
    test::ScopedEnv withNull(OriginAllowlist::environmentVariable, "null");
    EXPECT_TRUE(OriginAllowlist::isAllowed("null"));
    OriginAllowlist::resetForTesting();
}

}  // namespace
}  // namespace tavremul
