/*
 * Checks how the addresses of the two desk sources are put together: built-in defaults first, then
 * a JSON text or file, then environment variables, and finally a validation that removes refused
 * addresses. The main table states each case as an edit to the defaults, so a case shows only what
 * its layers change. Further tests pin the default values, what reaches stderr for unreadable
 * text, the lookup of the file on disk and the reading of the process environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "TestSupport.h"
#include "desk/model/DeskSources.h"

using namespace tavremul;

namespace {

using Edit = std::function<void(DeskSourceConfig&, DeskSourceConfig&)>;

const std::string apiT = "https://masa.tavremul.com/api";

}  // namespace

// Each case: the sources text, the environment, and how both configurations differ from the
// built-in defaults afterwards.
TEST(DeskSources, DefaultsThenFileThenEnvironmentThenValidation) {
    struct Case {
        const char* name;
        // Handed to load as the caller's text. The table gives a text in every case, since nullopt
        // would make load look for the file on disk.
        std::optional<std::string> file;
        DeskSources::Environment environment;
        // Receives the expected configurations with tavremul first and marovelt second, both still
        // holding their defaults.
        Edit expect;
    } cases[] = {
        {"nothing given", "", {}, [](auto&, auto&) {}},
        {"blank text", " \n\t ", {}, [](auto&, auto&) {}},
        {"file replaces, trims and drops",
         R"({"tavremul": {"api": "https://desk.example/api/", "web": " https://desk.example ",
                          "ws": "ws://desk.example/ws"}})",
         {},
         [](auto& t, auto&) {
             t.apiRoot = "https://desk.example/api";
             t.webRoot = "https://desk.example";
             // Plain ws to a host that is not loopback is refused. The field ends up empty and
             // does not return to the default wss address.
             t.wsURL.reset();
         }},
        {"plain http on another host leaves no web root; the API root stays",
         "",
         {{"TAVREMUL_DESK_MAROVELT_WEB", "http://desk.example"}},
         [](auto&, auto& m) { m.webRoot.reset(); }},
        {"a refused value does not bring the default back",
         R"({"marovelt": {"auth": "ftp://desk.example/auth"}})",
         {},
         [](auto&, auto& m) { m.authRoot.reset(); }},
        {"blank values change nothing",
         R"({"tavremul": {"api": "   ", "web": "\n"}})",
         {{"TAVREMUL_DESK_TAVREMUL_WS", " \t "}, {"TAVREMUL_DESK_MAROVELT_API", ""}},
         [](auto&, auto&) {}},
        {"environment values are trimmed, Unicode spaces too",
         "",
         {{"TAVREMUL_DESK_MAROVELT_API", "\xC2\xA0 https://m.example/api \r\n"}},
         [](auto&, auto& m) { m.apiRoot = "https://m.example/api"; }},
        {"every trailing slash of a root goes, the stream keeps its own",
         R"({"tavremul": {"api": "https://desk.example/api///", "ws": "wss://desk.example/ws/"}})",
         {{"TAVREMUL_DESK_MAROVELT_WEB", "https://m.example/"}},
         [](auto& t, auto& m) {
             t.apiRoot = "https://desk.example/api";
             t.wsURL = "wss://desk.example/ws/";
             m.webRoot = "https://m.example";
         }},
        {"environment wins over the file",
         R"({"tavremul": {"api": "https://file.example/api"}})",
         {{"TAVREMUL_DESK_TAVREMUL_API", "https://env.example/api"}},
         [](auto& t, auto&) { t.apiRoot = "https://env.example/api"; }},
        {"loopback addresses may be plain",
         "",
         {{"TAVREMUL_DESK_TAVREMUL_API", "http://127.0.0.1:8080/api"},
          {"TAVREMUL_DESK_TAVREMUL_WS", "ws://[::1]:8080/ws"},
          {"TAVREMUL_DESK_MAROVELT_AUTH", "http://127.0..0.1/auth"}},
         [](auto& t, auto& m) {
             t.apiRoot = "http://127.0.0.1:8080/api";
             t.wsURL = "ws://[::1]:8080/ws";
             m.authRoot.reset();
         }},
        {"a source entry that is an array and an api that is a number change nothing",
         R"({"tavremul": ["https://x.example"], "marovelt": {"api": 5, "web": null}})",
         {},
         [](auto&, auto&) {}},
        {"unknown members and variables are ignored",
         R"({"other": {"api": "https://o.example"}, "tavremul": {"API": "https://x.example"}})",
         {{"TAVREMUL_DESK_tavremul_API", "https://x.example"},
          {"TAVREMUL_DESK_OTHER_API", "https://x.example"}},
         [](auto&, auto&) {}},
        {"a top-level array is skipped", R"(["tavremul"])", {}, [](auto&, auto&) {}},
        {"every field of a source refused",
         R"({"marovelt": {"api": "http://a.example", "auth": "x", "web": "https://", "ws": "ws://w.example"}})",
         {},
         [](auto&, auto& m) {
             // Each field is refused for its own reason: plain http to another host, a text with
             // no scheme, an address with no host, and plain ws to another host.
             m.apiRoot.reset();
             m.authRoot.reset();
             m.webRoot.reset();
             m.wsURL.reset();
         }},
    };
    for (const auto& c : cases) {
        // Expectations start from defaults(), so the table stays valid when a built-in address
        // changes; BuiltInDefaults holds the literal values.
        DeskSourceConfig t = DeskSources::defaults(DeskSource::tavremul);
        DeskSourceConfig m = DeskSources::defaults(DeskSource::marovelt);
        c.expect(t, m);
        // The environment is passed in, so variables set on the machine cannot alter a case.
        const auto configs = DeskSources::load(c.environment, c.file);
        // Both sources stay in the map even when every field of one was refused.
        ASSERT_EQ(configs.size(), 2u) << c.name;
        EXPECT_EQ(configs.at(DeskSource::tavremul), t) << c.name;
        EXPECT_EQ(configs.at(DeskSource::marovelt), m) << c.name;
    }
}

TEST(DeskSources, BuiltInDefaults) {
    // An empty text keeps a sources file that exists on the machine from changing the result.
    const auto configs = DeskSources::load({}, "");
    const auto& t = configs.at(DeskSource::tavremul);
    EXPECT_EQ(t.source, DeskSource::tavremul);
    EXPECT_EQ(t.apiRoot, apiT);
    // By default this source has no auth root and the other has no event stream, so code using a
    // configuration must expect either to be absent.
    EXPECT_EQ(t.authRoot, std::nullopt);
    EXPECT_EQ(t.webRoot, "https://masa.tavremul.com");
    EXPECT_EQ(t.wsURL, "wss://masa.tavremul.com/ws/events");
    const auto& m = configs.at(DeskSource::marovelt);
    EXPECT_EQ(m.source, DeskSource::marovelt);
    EXPECT_EQ(m.apiRoot, "https://imza.marovelt.com/api/v1/esign");
    EXPECT_EQ(m.authRoot, "https://imza.marovelt.com/api/auth");
    EXPECT_EQ(m.webRoot, "https://imza.marovelt.com");
    EXPECT_EQ(m.wsURL, std::nullopt);
    EXPECT_EQ(m.webOrigin(), "https://imza.marovelt.com");
}

TEST(DeskSources, TextThatIsNotJSONWritesOneLineAndKeepsTheOtherLayers) {
    // Capturing starts before load, because the message is written during the call.
    testing::internal::CaptureStderr();
    const auto configs =
        DeskSources::load({{"TAVREMUL_DESK_MAROVELT_WS", "wss://m.example/ws"}}, "{\"tavremul\":");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("masa-kaynaklari.json could not be read: ")) << err;
    // Together with the check for a final line break this means one complete line, even if the
    // parser's own message were to contain breaks.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    // Text that cannot be parsed is dropped as a whole, so this source keeps its defaults, while
    // the variable for the other source still takes effect.
    EXPECT_EQ(configs.at(DeskSource::tavremul), DeskSources::defaults(DeskSource::tavremul));
    EXPECT_EQ(configs.at(DeskSource::marovelt).wsURL, "wss://m.example/ws");

    // Skipped without a word: a top-level value that is not an object, blank text.
    for (const char* quiet : {"[]", "\"text\"", "  "}) {
        testing::internal::CaptureStderr();
        DeskSources::load({}, std::string(quiet));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << quiet;
    }
}

TEST(DeskSources, ReadsTheSourcesFileOfTheSupportFolder) {
    // Everything below relies on the settings file lying in this folder, which the next line
    // checks.
    test::ScopedSupportFolder support;
    EXPECT_EQ(DeskSources::settingsFile(), support.folder() / "masa-kaynaklari.json");

    // No file: defaults and environment, no word.
    testing::internal::CaptureStderr();
    auto configs = DeskSources::load({}, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(configs.at(DeskSource::tavremul), DeskSources::defaults(DeskSource::tavremul));

    // An output file stream does not create directories, so without this step the writes below
    // would fail without a sign.
    std::filesystem::create_directories(support.folder());
    const auto write = [&](const std::string& bytes) {
        // Opening truncates the file, so each write replaces the last one. The temporary stream
        // closes at the end of the statement, which puts the bytes in the file before load reads
        // it.
        std::ofstream(DeskSources::settingsFile(), std::ios::binary) << bytes;
    };
    write(R"({"marovelt": {"web": "https://file.example/"}})");
    configs = DeskSources::load({}, std::nullopt);
    EXPECT_EQ(configs.at(DeskSource::marovelt).webRoot, "https://file.example");

    // Text given by the caller stands in for the file.
    configs = DeskSources::load({}, "{}");
    // The text holds no settings, yet the web address in the file is not picked up: the two are
    // not merged.
    EXPECT_EQ(configs.at(DeskSource::marovelt), DeskSources::defaults(DeskSource::marovelt));

    // A file that is not UTF-8 is passed over without a word.
    write("{\"marovelt\": {\"web\": \"https://f\xFF.example\"}}");
    testing::internal::CaptureStderr();
    configs = DeskSources::load({}, std::nullopt);
    // Bad bytes are treated differently from malformed JSON, which does write a line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(configs.at(DeskSource::marovelt), DeskSources::defaults(DeskSource::marovelt));
}

TEST(DeskSources, ProcessEnvironmentHoldsTheVariables) {
    // The value contains an equals sign of its own. Environment entries have the form NAME=value,
    // so they must be split at the first sign only; splitting at the last would spoil both the
    // name and the value.
    test::ScopedEnv variable("TAVREMUL_DESK_TAVREMUL_WEB", "https://env.example=x");
    const auto environment = DeskSources::processEnvironment();
    // Stops the test here if the variable is missing, since at() below would throw.
    ASSERT_TRUE(environment.contains("TAVREMUL_DESK_TAVREMUL_WEB"));
    EXPECT_EQ(environment.at("TAVREMUL_DESK_TAVREMUL_WEB"), "https://env.example=x");
}
