// The desk list cache and the notification preferences: member-by-member forgiving decoding,
// the whole-file failures, the round trip, and the private atomic writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../../StandardError.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskSourceState.h"
#include "desk/model/DeskDate.h"

namespace tavremul {
namespace {

using Json = DeskJSON::Json;

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// and a load on the next line reads all of it. An earlier text is replaced, which lets the tables
// below reuse one file.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

// Dumps the state and parses the text again, so the members are checked as a reader of the file
// meets them.
TEST(DeskSourceState, EmptyStateWritesOnlyTheAlwaysPresentMembers) {
    const Json json =
        Json::parse(DeskJSON::dump(DeskSourceState::empty(DeskSource::tavremul).toJSON()));
    for (const char* key :
         {"tur", "bekleyenler", "sirasi_gelmeyenler", "son_sira", "bildirilenler"})
        EXPECT_TRUE(json.contains(key)) << key;
    // An absent optional leaves its member out; a null written in its place would fail here, as
    // contains() is true for a null member.
    for (const char* key : {"hesap", "ozet", "son_guncelleme", "etag"})
        EXPECT_FALSE(json.contains(key)) << key;
}

// The state goes through the real file and is compared as a whole; the raw JSON is then read as
// well, since encoder and decoder could share a wrong name and still agree with each other.
TEST(DeskSourceState, FullStateSurvivesTheCacheFile) {
    test::TempDir dir;
    DeskSourceState state = DeskSourceState::empty(DeskSource::marovelt);
    state.account = AccountInfo{"Ayşe", "ayse@example.com", std::nullopt};
    state.counts = DeskSummary{3, 1, 2, 4, 1, 77};
    EnvelopeSummary envelope;
    envelope.id = "1";
    envelope.title = "Sözleşme";
    state.awaiting = {envelope};
    // The milliseconds are there to be lost: a writer that rounded to whole seconds would fail
    // both the comparison and the exact text expected below.
    state.lastUpdate = DeskDate::parse("2026-12-16T10:00:00.123Z");
    state.lastSeq = 9;
    state.notified = {"1"};
    state.etag = "\"e1\"";
    DeskFiles::write(DeskFiles::encodeCache({{"marovelt", state}}), dir / "masa-onbellek.json");

    const auto loaded = DeskFiles::loadCache(dir / "masa-onbellek.json");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at("marovelt"), state);
    const Json raw = Json::parse(toString(test::readFile(dir / "masa-onbellek.json")));
    EXPECT_EQ(raw["marovelt"]["tur"], 1);
    EXPECT_EQ(raw["marovelt"]["son_guncelleme"], "2026-12-16T10:00:00.123Z");
}

// A member of the wrong kind or value takes its default without spoiling its neighbours. With
// {"tur":1,"son_sira":"9"} the text "9" is not taken as a number, so lastSeq is 0, while the
// source is still marovelt. An unknown number such as 2 for "tur" gives tavremul, the same as
// leaving it out.
TEST(DeskSourceState, EachMemberFallsBackOnItsOwn) {
    struct Case {
        const char* json;
        DeskSource source;
        std::int64_t lastSeq;
        bool hasLastUpdate;
        std::size_t awaiting;
    };
    const Case cases[] = {
        {R"({"tur":1})", DeskSource::marovelt, 0, false, 0},
        {R"({"tur":0})", DeskSource::tavremul, 0, false, 0},
        {R"({"tur":2})", DeskSource::tavremul, 0, false, 0},
        {R"({"tur":"1"})", DeskSource::tavremul, 0, false, 0},
        {R"({})", DeskSource::tavremul, 0, false, 0},
        {R"({"tur":1,"son_sira":"9"})", DeskSource::marovelt, 0, false, 0},
        {R"({"son_sira":12,"son_guncelleme":"dün"})", DeskSource::tavremul, 12, false, 0},
        {R"({"son_guncelleme":"2026-12-16T10:00:00.1234567+03:00"})", DeskSource::tavremul, 0, true,
         0},
        // A list with one element of the wrong kind is read as empty, as the desk's lists are.
        {R"({"bekleyenler":[{"id":"a"},7,{"id":"b"}],"hesap":5,"ozet":"x"})", DeskSource::tavremul,
         0, false, 0},
        {R"({"bekleyenler":"none","bildirilenler":{}})", DeskSource::tavremul, 0, false, 0},
    };
    for (const Case& c : cases) {
        const auto state = DeskSourceState::fromJSON(Json::parse(c.json));
        // Stops the test on an empty result, because the lines below dereference it.
        ASSERT_TRUE(state) << c.json;
        EXPECT_EQ(state->source, c.source) << c.json;
        EXPECT_EQ(state->lastSeq, c.lastSeq) << c.json;
        EXPECT_EQ(state->lastUpdate.has_value(), c.hasLastUpdate) << c.json;
        EXPECT_EQ(state->awaiting.size(), c.awaiting) << c.json;
        EXPECT_FALSE(state->account) << c.json;
        EXPECT_FALSE(state->counts) << c.json;
    }
}

// A missing file is a normal first start and stays silent; a file that is there but can't be used
// costs one line on standard error.
TEST(DeskFiles, UnreadableCachesGiveNothingWithOneLine) {
    test::TempDir dir;
    const auto file = dir / "masa-onbellek.json";
    {
        test::StandardError err;
        EXPECT_TRUE(DeskFiles::loadCache(dir / "missing.json").empty());
        EXPECT_EQ(err.text(), "");
    }
    // In the first text the tavremul entry is sound, yet the 3 under marovelt empties the whole
    // cache: forgiveness ends at the members of a source's object.
    for (const char* text : {R"({"tavremul":{"tur":0},"marovelt":3})", "[1,2]", "{not json"}) {
        writeText(file, text);
        test::StandardError err;
        EXPECT_TRUE(DeskFiles::loadCache(file).empty()) << text;
        ASSERT_EQ(err.lines().size(), 1u) << text;
        EXPECT_EQ(
            err.lines()[0].rfind("[masa] cache unreadable, will be taken from the server: ", 0), 0u)
            << err.text();
    }
}

// Preferences default to true, so {} equals a value with five trues. Members of the wrong kind
// fall back one by one, without a guess: "false" as text and 0 as a number both leave true. A file
// whose root is no object gives the defaults and a line on standard error.
TEST(NotificationPreferences, DecodingTable) {
    struct Case {
        const char* json;
        NotificationPreferences expected;
    };
    const Case cases[] = {
        {"{}", {}},
        {R"({"yeni_istek":false})", {false, true, true, true, true}},
        {R"({"yeni_istek":"false","tamamlandi":0,"son_gun":null})", {}},
        {R"({"yeni_istek":true,"tamamlandi":false,"reddedildi":false,"son_gun":false,"menu_sayisi":false})",
         {true, false, false, false, false}},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        writeText(dir / "masa-bildirim.json", c.json);
        EXPECT_EQ(DeskFiles::loadPreferences(dir / "masa-bildirim.json"), c.expected) << c.json;
    }
    for (const char* bad : {"[]", "true", "{"}) {
        writeText(dir / "masa-bildirim.json", bad);
        test::StandardError err;
        EXPECT_EQ(DeskFiles::loadPreferences(dir / "masa-bildirim.json"),
                  NotificationPreferences{});
        EXPECT_EQ(
            err.text().rfind("[masa] notification preferences unreadable, defaults used: ", 0), 0u);
    }
    // Neighbouring members differ, so two of them swapped in the encoder or decoder would show.
    const NotificationPreferences mixed{false, true, false, true, false};
    DeskFiles::write(DeskFiles::encodePreferences(mixed), dir / "masa-bildirim.json");
    EXPECT_EQ(DeskFiles::loadPreferences(dir / "masa-bildirim.json"), mixed);
}

TEST(DeskFiles, WritesArePrivateMakeTheirFolderAndReportFailures) {
    test::TempDir dir;
    // Neither "new" nor "new/folder" exists yet, so the write has to make both levels itself.
    const auto file = dir / "new" / "folder" / "masa-bildirim.json";
    DeskFiles::write("{}", file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masks the file type bits away and leaves the permissions: the owner may read and write,
    // group and others have no access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A folder where the file should be: nothing is written, one line names the file.
    const auto blocked = dir / "blocked";
    std::filesystem::create_directories(blocked / "masa-bildirim.json");
    test::StandardError err;
    DeskFiles::write("{}", blocked / "masa-bildirim.json");
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_EQ(err.lines()[0].rfind("[masa] not written masa-bildirim.json: ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace tavremul
