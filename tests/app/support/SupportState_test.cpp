// The support tickets against the fake desk: what a send checks, uploads and opens, in which
// order, and what it leaves behind on success and on failure; the technical note; the list and
// the opened ticket; the screenshot picker's size limit and its bounded read.

#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../QtTestApp.h"
#include "FakeDesk.h"
#include "SupportTesting.h"
#include "app/support/SupportState.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"
#include "secrets/SecretVault.h"

// Exercises the form state without any page: the tests fill it in, start a send, a list load or
// the opening of a ticket, and then compare the requests and records of the fake desk with what
// the state holds. Those calls return before the desk has answered, so settle or waitUntil has to
// come before any check of their outcome. The hooks stand in for the surroundings: they collect
// the alerts, supply the picked file and give the technical summary. The client is passed into
// each call, which lets a test replace it on the way.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul::app {
namespace {

namespace fs = std::filesystem;
using Kind = SupportState::Kind;
using Json = nlohmann::json;

QString stateText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Each test gets a fresh state, with an empty form and no alerts. The references at the end bind
// to members of hooks, which must therefore stay declared before them.
class SupportStateTest : public test::FakeDeskTest {
protected:
    void SetUp() override {
        FakeDeskTest::SetUp();
        client = linkedClient();
        state = std::make_unique<SupportState>(hooks.environment());
    }

    // A client of the product's source on the fake desk, linked to a fresh session.
    static std::shared_ptr<DeskClient> linkedClient(
        std::shared_ptr<HttpTransport> transport = nullptr) {
        auto vault = std::make_shared<MemoryVault>();
        auto made = std::make_shared<DeskClient>(fake().config(), vault, std::move(transport));
        // The client has to exist before the token can be stored, because it names the vault item
        // that it will read. Without this write it would have no session for its desk calls.
        vault->write(made->refreshItem(), fake().newSession().refreshToken);
        return made;
    }
    // Waits until no send and no list load runs any more.
    void settle() {
        // Both flags are needed, as a successful send goes on to reload the list. A failed ASSERT
        // here leaves only this helper, so the calling test still runs on.
        ASSERT_TRUE(test::waitUntil([&] { return !state->sending() && !state->reading(); }));
    }
    // The form as typed.
    void fill(const std::string& subject, const std::string& body, Kind kind = Kind::question) {
        // Choosing a problem switches the technical note on and no other kind switches it off, so
        // a test that needs a certain setting must set it after calling this.
        state->choose(kind);
        state->setSubject(subject);
        state->setBody(body);
    }
    // The desk calls that reached the desk (token refreshes left out).
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        // A prefix test through rfind at position 0. A ticket request is listed as "GET
        // /api/support/tickets", while token calls below /api/auth/ are dropped, because when they
        // happen is the client's business and would disturb the expected order.
        for (const auto& request : fake().requests())
            if (request.path.rfind("/api/", 0) == 0 && request.path.rfind("/api/auth/", 0) != 0)
                out.push_back(request.method + " " + request.path);
        return out;
    }
    // Tickets the fake desk really stored; a request that got a scripted answer adds none.
    Json tickets() { return fake().records()["tickets"]; }
    // Fills the file with one repeated letter. That is enough because the tests depend on the size
    // and the extension, not on picture content.
    fs::path fileOf(const std::string& name, std::size_t size) {
        const fs::path path = folder.path() / name;
        test::writeFile(path, std::string(size, 'p'));
        return path;
    }

    test::TempDir folder;
    std::shared_ptr<DeskClient> client;
    std::unique_ptr<SupportState> state;
    test::SupportHooks hooks;
    std::vector<std::pair<QString, QString>>& alerts = hooks.alerts;
    std::optional<fs::path>& picked = hooks.picked;
    std::string& summaryText = hooks.summary;
};

TEST_F(SupportStateTest, EmptyFieldsSendNothing) {
    // Blanks, tabs and line breaks count as empty, and one filled field does not make up for the
    // other.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"   ", "message"}, {"Subject", "\n\n \t"}, {"\n", "message"}};
    for (const auto& [subject, body] : cases) {
        alerts.clear();
        fill(subject, body);
        state->send(client);
        ASSERT_EQ(alerts.size(), 1u) << subject << "|" << body;
        EXPECT_EQ(alerts[0].first, stateText("support_title"));
        EXPECT_EQ(alerts[0].second, stateText("support_required"));
        // Checked with no wait: the refusal has to come before anything is started.
        EXPECT_FALSE(state->sending());
        // The field keeps exactly what was typed, blanks included; trimming applies to what is
        // sent, not to the form.
        EXPECT_EQ(state->subject(), subject);
    }
    // Checked once after the loop, so it covers all four cases.
    EXPECT_TRUE(paths().empty());
}

TEST_F(SupportStateTest, TheScreenshotGoesFirstThenTheTicketThenTheFormIsReset) {
    // The upper-case extension is deliberate: the upload must still be declared as image/png.
    picked = fileOf("ekran.PNG", 2048);
    state->chooseImage();
    ASSERT_TRUE(state->image());
    // The blanks around both texts must not reach the desk, and the problem kind has to arrive
    // there as the category technical.
    fill("  Kart okunmuyor \n", "\nTakınca hata veriyor.  ", Kind::problem);
    state->send(client);
    EXPECT_TRUE(state->sending());
    settle();
    // The list load follows the send, so the test waits for its result and not only for the flags
    // to clear.
    ASSERT_TRUE(test::waitUntil([&] { return state->tickets().has_value(); }));

    // The upload must come before the ticket, because the ticket carries the id that the desk gave
    // the picture. The list is read last so that it includes the new ticket.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"POST /api/media/image", "POST /api/support/tickets",
                                        "GET /api/support/tickets"}));
    const Json records = fake().records();
    ASSERT_EQ(records["media"].size(), 1u);
    EXPECT_EQ(records["media"][0]["size"], 2048);
    EXPECT_NE(records["media"][0]["head"].get<std::string>().find("image/png"), std::string::npos);
    ASSERT_EQ(records["tickets"].size(), 1u);
    const Json& ticket = records["tickets"][0];
    EXPECT_EQ(ticket["subject"], "Kart okunmuyor");
    EXPECT_EQ(ticket["category"], "technical");
    EXPECT_EQ(ticket["lang"], "en");
    EXPECT_EQ(ticket["attachment_media_id"], records["media"][0]["id"]);

    // Success resets the form, names the new ticket and reloads the list with it.
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(state->result(), localizedFormat("support_sent", ticket["id"].get<std::string>()));
    EXPECT_EQ(state->subject(), "");
    EXPECT_EQ(state->body(), "");
    EXPECT_FALSE(state->image());
    // The note was on because of the problem kind. Going back to a question does not turn it off,
    // so the reset must do that itself.
    EXPECT_FALSE(state->includeTechnical());
    EXPECT_EQ(state->kind(), Kind::question);
    ASSERT_EQ(state->tickets()->size(), 1u);
    EXPECT_EQ((*state->tickets())[0].id, ticket["id"].get<std::string>());
}

// Each case breaks the send at another point: at the upload, before any request, and at the ticket
// itself. The same state passes through all of them.
TEST_F(SupportStateTest, AFailedSendOpensNoTicketAndKeepsTheForm) {
    struct Case {
        const char* name;
        std::size_t imageSize;  // 0: no screenshot
        // Null means that the desk is not told to fail, and below it also marks the case whose
        // file is emptied.
        const char* failingPath;
        // The requests other than GET that may reach the desk, in order. A failed upload must not
        // be followed by a ticket without its picture.
        std::vector<std::string> sent;
    } cases[] = {
        {"upload refused by the desk", 100, "/api/media/image", {"POST /api/media/image"}},
        // The client refuses an empty image before sending anything.
        {"empty screenshot", 1, nullptr, {}},
        {"ticket refused", 0, "/api/support/tickets", {"POST /api/support/tickets"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        // Sessions are issued by the fake desk, so the client is linked anew after the desk has
        // been reset.
        client = linkedClient();
        fake().clearRequests();
        alerts.clear();
        // A failed send keeps the screenshot, so the one from the previous case would otherwise go
        // along with this one.
        state->removeImage();
        if (c.imageSize) {
            const fs::path file = fileOf("shot.png", c.imageSize);
            // The size of 1 only brings this case into the screenshot branch; here the file is
            // emptied, so the state takes an image of zero bytes.
            if (!c.failingPath) test::writeFile(file, std::string());
            state->takeImage(file);
            ASSERT_TRUE(state->image());
        }
        if (c.failingPath) {
            fake().script({{"path", c.failingPath},
                           {"method", "POST"},
                           {"status", 500},
                           {"json", {{"code", "INTERNAL"}, {"detail", "errors_internal"}}}});
        }
        fill("Konu", "Mesaj", Kind::idea);
        // Set by hand because the idea kind does not turn the note on. This makes it differ from
        // the value after a reset, so an unwanted reset would be noticed.
        state->setIncludeTechnical(true);
        const auto imageBefore = state->image();
        state->send(client);
        settle();

        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].first, stateText("support_send_failed"));
        // The reason differs from case to case, so it is only required not to be empty.
        EXPECT_FALSE(alerts[0].second.isEmpty());
        EXPECT_TRUE(tickets().empty());
        // List reads are left out, as only the upload and the ticket matter here.
        std::vector<std::string> sent;
        for (const std::string& path : paths())
            if (path.rfind("GET ", 0) != 0) sent.push_back(path);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(state->subject(), "Konu");
        EXPECT_EQ(state->body(), "Mesaj");
        EXPECT_EQ(state->kind(), Kind::idea);
        EXPECT_TRUE(state->includeTechnical());
        EXPECT_EQ(state->image(), imageBefore);
        EXPECT_FALSE(state->result());
    }
}

TEST_F(SupportStateTest, TheTechnicalNoteAndClientContextGoOnlyWhenChosen) {
    // The expected tail of the body: a blank line, the header between two dashes on a line of its
    // own, then the summary. The message is trimmed before this is added, so " Message " gives
    // "Message" followed directly by the note.
    const std::string note = "\n\n\xE2\x80\x94 " + localizedFormat("support_tech_header") +
                             " \xE2\x80\x94\n" + summaryText;
    for (bool technical : {false, true}) {
        fake().reset();
        client = linkedClient();
        fill("Subject", " Message ");
        state->setIncludeTechnical(technical);
        state->send(client);
        settle();
        ASSERT_EQ(tickets().size(), 1u) << technical;
        const Json ticket = tickets()[0];
        EXPECT_EQ(ticket["body"], technical ? "Message" + note : std::string("Message"));
        // With the note off, the version and the type of the application must stay out of the
        // structured field as well, not only out of the text.
        EXPECT_EQ(ticket["client_context"].is_object(), technical);
        if (technical) {
            EXPECT_EQ(ticket["client_context"],
                      Json({{"app_version", "13.0.9"}, {"app_type", "desktop-linux"}}));
        }
        // Drops the list loaded after this send, so that the next round starts without tickets
        // from a desk that is about to be reset.
        state->forgetList();
    }
}

TEST_F(SupportStateTest, TheSentTextIsCutTo5000CharactersNoteIncluded) {
    // A character of two code points: a cut by code points would fall elsewhere.
    std::string body;
    // Adds the letter e and a combining accent: one visible character, but two code points and
    // three bytes. The whole text is thus 4000 characters and 8000 code points, far beyond either
    // limit if code points were counted.
    for (int i = 0; i < 4000; ++i) body += "e\xCC\x81";
    fill("Subject", body + "and more");
    EXPECT_EQ(state->body(), body);         // the message keeps its first 4000 characters
    EXPECT_EQ(state->messageText(), body);  // whole without the note
    state->setIncludeTechnical(true);
    summaryText = std::string(2000, 'x');
    const std::string separator =
        "\n\n\xE2\x80\x94 " + localizedFormat("support_tech_header") + " \xE2\x80\x94\n";
    // The message takes 4000 of the 5000 characters, which leaves 1000 for the separator and the
    // summary. With a separator of 20 characters, 980 of the 2000 letters x would remain.
    const auto separatorCharacters =
        static_cast<std::size_t>(QString::fromStdString(separator).size());
    // The cut takes the tail of the note.
    EXPECT_EQ(state->messageText(),
              body + separator + std::string(1000 - separatorCharacters, 'x'));
}

// The order matters: the idea comes before the problem to show that it does not turn the note on,
// the question after it to show that it does not turn it off.
TEST_F(SupportStateTest, ChoosingAProblemTurnsTheNoteOnAndNothingTurnsItOff) {
    EXPECT_FALSE(state->includeTechnical());
    state->choose(Kind::idea);
    EXPECT_FALSE(state->includeTechnical());
    state->choose(Kind::problem);
    EXPECT_TRUE(state->includeTechnical());
    state->choose(Kind::question);
    EXPECT_TRUE(state->includeTechnical());
    EXPECT_EQ(state->kind(), Kind::question);
}

TEST_F(SupportStateTest, ThePickerTakesUpTo8MiBAndReadsNoMore) {
    // 8 times 1024 times 1024 bytes. The limit itself is accepted and one byte more is refused.
    const std::size_t limit = 8388608;
    const fs::path kept = fileOf("kept.jpg", 10);
    struct Case {
        fs::path file;
        // The type follows from the extension in either case of letters; the files all hold the
        // same letter, so it cannot come from the content.
        std::optional<std::string> type;  // none: refused
        const char* alertText;            // the refusal's text key (null: the read error)
    } cases[] = {
        {fileOf("exact.png", limit), "image/png", nullptr},
        {fileOf("over.png", limit + 1), std::nullopt, "errors_media_too_large"},
        // A device claims no size: the bounded read finds it too large (and ends).
        {"/dev/zero", std::nullopt, "errors_media_too_large"},
        {folder.path() / "missing.png", std::nullopt, nullptr},
        {fileOf("photo.HEIF", 3), "image/heif", nullptr},
        {fileOf("photo.JPG", 3), "image/jpeg", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        // Each case starts with a known screenshot in place, so a refusal that dropped or replaced
        // it would show.
        state->takeImage(kept);
        alerts.clear();
        picked = c.file;
        state->chooseImage();
        ASSERT_TRUE(state->image());
        if (c.type) {
            EXPECT_TRUE(alerts.empty());
            EXPECT_EQ(state->image()->type, *c.type);
            EXPECT_EQ(state->image()->name, c.file.filename().string());
            // The data must be the whole file; a bounded read that stopped one byte early would
            // fail on the largest one.
            EXPECT_EQ(state->image()->data.size(), fs::file_size(c.file));
        } else {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].first, stateText("support_screenshot"));
            if (c.alertText) {
                EXPECT_EQ(alerts[0].second, stateText(c.alertText));
            } else {
                // The wording of a read error comes from elsewhere and is not fixed here.
                EXPECT_FALSE(alerts[0].second.isEmpty());
            }
            EXPECT_EQ(state->image()->name, "kept.jpg");  // the one held before stays
        }
    }
    // A cancelled panel changes nothing.
    picked.reset();
    state->chooseImage();
    // The last case was accepted, so its file is the one held when the panel is cancelled.
    EXPECT_EQ(state->image()->name, "photo.JPG");

    // The largest screenshot goes through to the desk whole.
    state->takeImage(folder.path() / "exact.png");
    fill("Subject", "Message");
    state->send(client);
    settle();
    // The alerts were last cleared before the final accepted case, so an entry here could come
    // only from the cancelled panel or from this send.
    EXPECT_TRUE(alerts.empty());
    const Json media = fake().records()["media"];
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0]["size"], limit);
}

TEST_F(SupportStateTest, TheListLoadsOnceUntilRefreshedAndShowsItsError) {
    // The delay keeps the first load running while the second call is made; with a quick answer
    // the two could not be told apart from a load that is already done.
    fake().script({{"path", "/api/support/tickets"}, {"method", "GET"}, {"delay_ms", 200}});
    state->readTickets(client);
    state->readTickets(client);  // while loading: nothing
    settle();
    ASSERT_TRUE(state->tickets());
    // An empty list still counts as loaded: the optional holds a value, and that is what stops the
    // next call from asking again.
    EXPECT_TRUE(state->tickets()->empty());
    state->readTickets(client);  // while loaded: nothing
    EXPECT_EQ(fake().requests("/api/support/tickets").size(), 1u);

    // Forgetting the list is what allows another load; without it the next call would do nothing.
    state->forgetList();
    fake().answer("/api/support/tickets", 500, {{"code", "INTERNAL"}});
    state->readTickets(client);
    settle();
    EXPECT_FALSE(state->tickets());
    ASSERT_TRUE(state->listError());
    EXPECT_FALSE(state->listError()->empty());
    // An error blocks further loads just as a loaded list does, so a page that asks on every
    // redraw does not keep calling a failing desk. The count stays at two: the first load and the
    // failed one.
    state->readTickets(client);  // while the error shows: nothing
    EXPECT_FALSE(state->reading());
    EXPECT_EQ(fake().requests("/api/support/tickets").size(), 2u);
    EXPECT_TRUE(alerts.empty());  // a list error is a row, not an alert

    state->forgetList();
    // The failure was scripted for one request, so this load succeeds and must clear the old error
    // too.
    state->readTickets(client);
    settle();
    EXPECT_TRUE(state->tickets());
    EXPECT_FALSE(state->listError());
}

// The tickets are the linked account's: once it is unlinked, nothing of it stays, and a list
// still on its way for it is dropped.
TEST_F(SupportStateTest, AnUnlinkedAccountTakesItsTicketsWithIt) {
    state->readTickets(client);
    settle();
    ASSERT_TRUE(state->tickets());
    fake().script({{"path", "/api/support/tickets"}, {"method", "GET"}, {"delay_ms", 200}});
    // A loaded list would make the next call do nothing, so it is dropped first to get a request
    // on its way.
    state->forgetList();
    state->readTickets(client);
    state->forgetAccount();
    EXPECT_FALSE(state->tickets());
    EXPECT_FALSE(state->detail());
    EXPECT_FALSE(state->result());
    // False at once, although the request is still running: its answer no longer belongs to
    // anyone, and the page must not show a load for it.
    EXPECT_FALSE(state->reading());
    // The delayed answer arrives within the wait and must not be taken.
    EXPECT_FALSE(test::waitUntil([&] { return state->tickets().has_value(); }, 800))
        << "the old account's answer came after it was unlinked";
}

TEST_F(SupportStateTest, OpeningATicketLoadsItAndAFailureKeepsTheCard) {
    // Without an id there is nothing to open, so not even a token request may go out.
    state->open(client, std::nullopt);
    EXPECT_TRUE(fake().requests().empty());

    fill("İlk", "Gövde");
    state->send(client);
    settle();
    const std::string id = tickets()[0]["id"];
    state->open(client, id);
    // Waits for the ticket itself, since settle is meant for sends and list loads.
    ASSERT_TRUE(test::waitUntil([&] { return state->detail().has_value(); }));
    EXPECT_EQ(state->detail()->subject, "İlk");
    EXPECT_EQ(state->detail()->body, "Gövde");

    fake().answer("/api/support/tickets/" + id, 404, {{"code", "NOT_FOUND"}});
    state->open(client, id);
    // The card from the first opening is still there, so its presence would prove nothing; the
    // alert is the sign that the second answer has come.
    ASSERT_TRUE(test::waitUntil([&] { return !alerts.empty(); }));
    EXPECT_EQ(alerts[0].first, stateText("support_list_failed"));
    ASSERT_TRUE(state->detail());
    EXPECT_EQ(state->detail()->subject, "İlk");
    state->closeDetail();
    EXPECT_FALSE(state->detail());
}

// libcurl with every exchange cut short, so a slow answer times out at once.
class ImpatientTransport : public HttpTransport {
public:
    // The request is const, so a copy gets the shorter limit; everything else about the exchange
    // stays real, and the timeout is reported by the transport itself.
    HttpResponse perform(const HttpRequest& request) override {
        HttpRequest quick = request;
        quick.timeout = std::chrono::milliseconds(300);
        return curl_.perform(quick);
    }

private:
    CurlTransport curl_;
};

TEST_F(SupportStateTest, ATimedOutSendSaysSoAndKeepsTheForm) {
    // Replaces the client made in SetUp. The transport gives up after 300 ms while the answer is
    // held back for 3000 ms, so the send is sure to time out.
    client = linkedClient(std::make_shared<ImpatientTransport>());
    // A scripted answer, so the late request leaves nothing on the desk for the next test.
    fake().script({{"path", "/api/support/tickets"},
                   {"method", "POST"},
                   {"delay_ms", 3000},
                   {"status", 201},
                   {"json", {{"id", "late"}}}});
    fill("Subject", "Message");
    state->send(client);
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, stateText("support_send_failed"));
    // The alert has to show the application's own sentence, not the message of the transport
    // error.
    EXPECT_EQ(alerts[0].second, stateText("support_timeout"));
    EXPECT_EQ(state->subject(), "Subject");
}

// Needs neither desk nor fixture, because the text is worked out from the error alone.
TEST(SupportStateText, TimeOutsHaveTheirOwnText) {
    // Takes an error of any type and wraps it the way it would arrive from a failed call, so the
    // function has to find out the type again by itself.
    const auto text = [](auto error) { return SupportState::text(std::make_exception_ptr(error)); };
    EXPECT_EQ(text(HttpTransportError(HttpTransportError::Code::timedOut, "slow")),
              localizedFormat("support_timeout"));
    const HttpTransportError refused(HttpTransportError::Code::cannotConnectToHost, "refused");
    // Only the timeout has a text of its own; another transport error such as a refused connection
    // gets the general desk text.
    EXPECT_EQ(text(refused), DeskError::text(refused));
    // The third value is a text key, and the localized text of that key is what the user should
    // see, not the status or the code.
    const DeskError desk(413, "TOO_LARGE", "errors_media_too_large");
    EXPECT_EQ(text(desk), localizedFormat("errors_media_too_large"));
}

}  // namespace
}  // namespace tavremul::app
