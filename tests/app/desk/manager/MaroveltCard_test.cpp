// The card sign-in to the second desk source with a SoftHSM2 token as the card and the fake desk
// as the source: the result of every check, the weekly recheck, the refused PIN, the challenge
// guard, the signature form per key type, the record file and linking the login found.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>

#include "FakeDesk.h"
#include "SecretRemnants.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "desk/client/DeskError.h"
#include "desk/client/DeskLink.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "foundation/Wipe.h"
#include "foundation/X509Cert.h"
#include "secrets/SilentKeychain.h"
#include "signature/XmlSupport.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using Kind = MaroveltCheckResult::Kind;
using test::FakeDesk;
using Json = nlohmann::json;

constexpr const char* challengePath = "/auth/esign/challenge";
constexpr const char* verifyPath = "/auth/esign/verify";

// Runs the hub with a clock set by the tests and with work and GUI jobs executed inline, so a
// check has normally ended when the call returns. The card calls go through counting wrappers to
// the real PKCS#11 layer, which lets a test tell a skipped check from one that read the
// certificate or signed.
class MaroveltCardTest : public test::FakeDeskTest {
protected:
    // The card choice lives in the support folder: a private one per process.
    static void SetUpTestSuite() {
        support = new test::ScopedSupportFolder();
        cards = new test::SignerCards();
    }
    static void TearDownTestSuite() {
        // The selection and the loaded module are released first, then the cards, then the support
        // folder: the reverse of the set-up, as the later parts rely on the earlier ones.
        CardSelection::setSelectedSerial(std::nullopt);
        Pkcs11::unloadForTesting();
        delete cards;
        delete support;
    }

    void SetUp() override {
        FakeDeskTest::SetUp();
        Pkcs11::unloadForTesting();
        useCard(cards->rsa);
        folder = std::make_unique<test::TempDir>();
        makeHub();
    }

    // Unloading after the switch makes the next card call start anew with the new serial already
    // chosen. The hub is not replaced here; tests that need a fresh one call makeHub() as well.
    void useCard(const std::string& serial) {
        CardSelection::setSelectedSerial(serial);
        Pkcs11::unloadForTesting();
    }

    // Replaces the hub with one that has a new vault but the same folder: what the old one held in
    // memory, such as a pending login, is gone, while the card records in the file remain. A
    // source in linked starts with a refresh token in the vault.
    void makeHub(std::set<DeskSource> linked = {}) {
        auto vault = std::make_shared<MemoryVault>();
        for (DeskSource source : linked) {
            vault->write(std::string(deskSourceKey(source)) + "-refresh",
                         fake().newSession(source).refreshToken);
        }
        DeskManager::Environment desk;
        desk.now = [this] { return now; };
        // Work runs inside the call unless holdWork is set; then it waits in held until the test
        // runs it, which is how a check can be caught half way.
        desk.background = [this](std::function<void()> job) {
            if (holdWork) {
                held.push_back(std::move(job));
            } else {
                job();
            }
        };
        desk.toGui = [](std::function<void()> job) { job(); };
        // Delayed jobs are only kept, never run, so a test sees the planned delays without the
        // jobs taking effect.
        desk.after = [this](std::chrono::milliseconds delay, std::function<void()> job) {
            timers.emplace_back(delay, std::move(job));
        };
        desk.notify = [](const DeskNotification&) {};
        desk.allowOrigin = [](const std::string&) {};
        desk.card.cardPresent = [this] { return cardPresent; };
        desk.card.sessionPin = [this] { return pin; };
        // Counted before the call, as is the signing below, so attempts that throw are counted
        // too: a refused PIN still shows as one signing.
        desk.card.certificate = [this] {
            ++certificateReads;
            return Pkcs11::certificate();
        };
        desk.card.signHash = [this](ByteView digest, const std::string& withPin) {
            ++signings;
            return Pkcs11::signHash(digest, withPin);
        };
        desk.card.cardInserted = [this] { ++insertions; };
        hub = std::make_unique<DeskManager>(
            std::map<DeskSource, DeskSourceConfig>{
                {DeskSource::tavremul, fake().config(DeskSource::tavremul)},
                {DeskSource::marovelt, fake().config(DeskSource::marovelt)}},
            vault, folder->path(), desk);
    }

    // The callback writes to a local by reference, so the check must end before this returns: do
    // not call it while holdWork is set. value_or keeps a check that gave no answer from reading
    // an empty optional.
    MaroveltCheckResult check(bool manual) {
        std::optional<MaroveltCheckResult> result;
        hub->checkMaroveltWithCard(manual, [&](MaroveltCheckResult r) { result = std::move(r); });
        EXPECT_TRUE(result) << "the check did not end";
        EXPECT_FALSE(hub->maroveltChecking());
        return result.value_or(MaroveltCheckResult::failed("no result"));
    }

    // Reads the card directly and not through the hub's environment, so certificateReads does not
    // change when a test asks for the certificate or the card key.
    Bytes certificateDER() { return Pkcs11::certificate().der(); }
    std::string cardKey() {
        return MaroveltCard::cardKey(X509Cert(certificateDER()).serialMagnitude);
    }
    // The source knows an account for the card in use.
    void knowCard() {
        fake().setState(
            {{"esign_accounts", {{XmlSupport::base64(certificateDER()), {{"id", "a-1"}}}}}},
            DeskSource::marovelt);
    }
    std::size_t challenges() { return fake().requests(challengePath, DeskSource::marovelt).size(); }
    // The temporary stream is closed at the end of its statement, so the text is written out
    // before the new hub is made.
    void writeRecords(const std::string& text) {
        std::ofstream(folder->path() / MaroveltCard::fileName) << text;
        makeHub();
    }

    static test::ScopedSupportFolder* support;
    static test::SignerCards* cards;
    std::unique_ptr<test::TempDir> folder;
    std::unique_ptr<DeskManager> hub;
    // Midnight UTC plus eight hours is the 08:00:00.000Z expected in the record file. The clock
    // moves only when a test sets it.
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::December / 17 / 2026} + 8h;
    bool cardPresent = true;
    std::string pin = test::SignerCards::pin;
    bool holdWork = false;
    std::deque<std::function<void()>> held;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    int certificateReads = 0;
    int signings = 0;
    int insertions = 0;
};

test::ScopedSupportFolder* MaroveltCardTest::support = nullptr;
test::SignerCards* MaroveltCardTest::cards = nullptr;

// A missing card or PIN is reported when the check was asked for and passed over silently in an
// automatic one. Either way it is noticed before the certificate is read or a challenge fetched:
// after all four cases both counts are still zero.
TEST_F(MaroveltCardTest, WithoutCardOrPinOnlyACheckOnRequestSaysWhatIsMissing) {
    struct Case {
        bool card;
        std::string pin;
        bool manual;
        Kind kind;
        const char* messageKey;  // null: no message
    };
    const Case cases[] = {
        {false, test::SignerCards::pin, true, Kind::needCard, "desk_marovelt_need_card"},
        {false, test::SignerCards::pin, false, Kind::skipped, nullptr},
        {true, "", true, Kind::needPin, "desk_marovelt_need_pin"},
        {true, "", false, Kind::skipped, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.card) + " '" + c.pin + "' " + std::to_string(c.manual));
        cardPresent = c.card;
        pin = c.pin;
        const auto result = check(c.manual);
        EXPECT_EQ(result.kind, c.kind);
        if (c.messageKey) {
            EXPECT_EQ(result.message(), localizedFormat(c.messageKey));
        } else {
            EXPECT_FALSE(result.message());
        }
    }
    EXPECT_EQ(certificateReads, 0);
    EXPECT_EQ(challenges(), 0u);
}

// A found account does not link the source by itself: the login waits in the hub as pending, and
// linkPendingMaroveltSession() turns it into a link through from-esign. Only then is the source
// connected and the pending login gone.
TEST_F(MaroveltCardTest, AKnownCardLeavesALoginPendingThatLinkingTurnsIntoALink) {
    knowCard();
    const auto result = check(true);
    ASSERT_EQ(result.kind, Kind::found);
    EXPECT_FALSE(result.message());
    ASSERT_TRUE(hub->pendingMaroveltSession());
    EXPECT_FALSE(hub->isConnected(DeskSource::marovelt));
    EXPECT_EQ(hub->maroveltCard().last(cardKey())->found, true);
    EXPECT_EQ(hub->maroveltCard().last(cardKey())->time, now);
    // While the login waits, every check is skipped without touching the card.
    const int reads = certificateReads;
    EXPECT_EQ(check(true).kind, Kind::skipped);
    EXPECT_EQ(certificateReads, reads);

    // Starts as an error so that an empty value afterwards proves the callback ran and reported
    // success; with a null start, a callback that was not called would pass too.
    std::exception_ptr error = std::make_exception_ptr(std::runtime_error("not called"));
    hub->linkPendingMaroveltSession([&](std::exception_ptr e) { error = e; });
    EXPECT_FALSE(error) << DeskError::text(error);
    EXPECT_TRUE(hub->isConnected(DeskSource::marovelt));
    EXPECT_FALSE(hub->pendingMaroveltSession());
    const auto links = fake().requests("/api/device-link/from-esign", DeskSource::marovelt);
    ASSERT_EQ(links.size(), 1u);
    const auto device = Json::parse(links[0].bodyText());
    EXPECT_EQ(device["platform"], "linux");
    EXPECT_EQ(device["device_name"], DeskLink::machineName());
    // A linked source is never checked again.
    EXPECT_EQ(check(true).kind, Kind::skipped);
}

TEST_F(MaroveltCardTest, LinkingWithoutAPendingLoginOrWhenTheSourceFailsOrRefuses) {
    std::exception_ptr error;
    hub->linkPendingMaroveltSession([&](std::exception_ptr e) { error = e; });
    // Rethrowing a null exception_ptr is undefined, so the test must stop here if no error came.
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const DeskError& e) {
        EXPECT_EQ(e.code(), "NOT_CONFIGURED");
        EXPECT_EQ(e.status(), 0);
    }

    knowCard();
    ASSERT_EQ(check(true).kind, Kind::found);
    fake().answer("/api/device-link/from-esign", 500, {{"detail", "boom"}}, 1,
                  DeskSource::marovelt);
    error = nullptr;
    hub->linkPendingMaroveltSession([&](std::exception_ptr e) { error = e; });
    EXPECT_TRUE(error);
    EXPECT_TRUE(hub->pendingMaroveltSession()) << "the login stays for another try";
    EXPECT_FALSE(hub->isConnected(DeskSource::marovelt));

    // A login the source refuses (it expired, say) is dropped, so the card can be checked again
    // and Connect goes back to the ordinary link.
    fake().answer("/api/device-link/from-esign", 401, {{"detail", "expired"}}, 1,
                  DeskSource::marovelt);
    error = nullptr;
    hub->linkPendingMaroveltSession([&](std::exception_ptr e) { error = e; });
    EXPECT_TRUE(error);
    EXPECT_FALSE(hub->pendingMaroveltSession());
    EXPECT_FALSE(hub->isConnected(DeskSource::marovelt));
}

TEST_F(MaroveltCardTest, AnUnknownCardIsRecordedAndAskedAgainAutomaticallyOnlyAfterAWeek) {
    const auto result = check(false);  // the source answers 404
    ASSERT_EQ(result.kind, Kind::notFound);
    EXPECT_EQ(result.message(), localizedFormat("desk_marovelt_not_found_now"));
    EXPECT_EQ(hub->maroveltCard().last(cardKey()), (MaroveltCard::Record{false, now}));
    const auto file = folder->path() / MaroveltCard::fileName;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto saved = Json::parse(test::readText(file));
    // In the file the card key maps to an object: bulundu holds the found flag and zaman the time,
    // in UTC with milliseconds. Renaming either would make the hub misread records already saved.
    EXPECT_EQ(saved[cardKey()]["bulundu"], false);
    EXPECT_EQ(saved[cardKey()]["zaman"], "2026-12-17T08:00:00.000Z");

    struct Case {
        std::chrono::seconds after;
        bool manual;
        bool asks;
    };
    // A week is 7 * 24 * 3600 = 604800 s. One second less is skipped, exactly that much asks
    // again, and a check on request asks even after six days.
    const Case cases[] = {
        {6 * 24h, false, false},
        {604799s, false, false},
        {6 * 24h, true, true},
        {604800s, false, true},
    };
    const auto recorded = now;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.after.count()) + (c.manual ? " manual" : " automatic"));
        makeHub();  // the record comes back from the file
        now = recorded + c.after;
        const std::size_t before = challenges();
        const int reads = certificateReads;
        const auto again = check(c.manual);
        EXPECT_EQ(certificateReads, reads + 1) << "the card key needs the certificate";
        EXPECT_EQ(challenges(), before + (c.asks ? 1 : 0));
        EXPECT_EQ(again.kind, c.asks ? Kind::notFound : Kind::skipped);
        // Each asking check renews the record: put the first one back.
        if (c.asks) std::ofstream(file) << saved.dump();
    }
}

// Only a record of an unknown card with a readable time holds back automatic checks. The first
// record here is one day old, well within the week, yet the source is asked again because it says
// found; the other two have no usable time.
TEST_F(MaroveltCardTest, RecordsOfAKnownCardOrWithoutATimeAreAskedAtOnce) {
    const std::string key = cardKey();
    for (const std::string record :
         {R"({"bulundu": true, "zaman": "2026-12-16T08:00:00.000Z"})", R"({"bulundu": false})",
          R"({"bulundu": false, "zaman": "yesterday"})"}) {
        SCOPED_TRACE(record);
        writeRecords("{\"" + key + "\": " + record + "}");
        const std::size_t before = challenges();
        EXPECT_EQ(check(false).kind, Kind::notFound);
        EXPECT_EQ(challenges(), before + 1);
    }
    // An unreadable file is no record at all; so are other keys.
    writeRecords("[1, 2]");
    // The file is valid JSON but an array, not an object, so it gives no records. Without a record
    // or a card key, shouldCheck says yes and last finds nothing.
    EXPECT_TRUE(hub->maroveltCard().records().empty());
    EXPECT_TRUE(hub->maroveltCard().shouldCheck(key, now));
    EXPECT_TRUE(hub->maroveltCard().shouldCheck(std::nullopt, now));
    EXPECT_FALSE(hub->maroveltCard().last(std::nullopt));
}

// The hub remembers the refused PIN and compares it before reading the certificate, so an
// automatic check cannot use up another of the card's attempts. A check on request does sign
// again, and so does an automatic one once the PIN differs.
TEST_F(MaroveltCardTest, ARefusedPinIsNotTriedAgainAutomaticallyButOnRequest) {
    pin = "999999";
    const auto refused = check(true);
    ASSERT_EQ(refused.kind, Kind::failed);
    ASSERT_TRUE(refused.message());
    EXPECT_FALSE(refused.message()->empty());
    EXPECT_EQ(signings, 1);
    EXPECT_TRUE(hub->maroveltCard().records().empty()) << "no record after an error";

    const int reads = certificateReads;
    EXPECT_EQ(check(false).kind, Kind::skipped);
    EXPECT_EQ(certificateReads, reads) << "the card is not touched";
    EXPECT_EQ(check(true).kind, Kind::failed);
    EXPECT_EQ(signings, 2);
    // Another session PIN is tried automatically.
    pin = test::SignerCards::pin;
    EXPECT_EQ(check(false).kind, Kind::notFound);
}

// The session PIN a check takes is held only in wiped buffers: once the check has ended (and,
// for a PIN the card refused, once the hub that remembered it is gone) no copy of it is left
// in the memory of the process: not in the hub, its workers and callbacks, nor in the card
// layer. The PINs are written nowhere else in the test program.
TEST_F(MaroveltCardTest, NoCopyOfTheSessionPinOutlivesTheCheck) {
    if (!test::secretSearchMeaningful) GTEST_SKIP() << "memory search under AddressSanitizer";
    static constexpr const char* rightPin = "80417326";
    static constexpr const char* wrongPin = "61903857";
    const test::TestPki& pki = test::TestPki::shared();
    // The card that takes the right PIN is made by a child process: the tools it runs get the
    // PIN on their command lines, and those copies must not be mistaken for the hub's.
    const pid_t child = ::fork();
    // The child leaves by _exit, so exit handlers and static destructors of the copied test
    // process do not run in it, and an exception becomes status 1. Its changes in memory do not
    // reach the parent, which is why the parent looks up the new card's serial itself.
    if (child == 0) {
        try {
            cards->hsm->addCard("Signer Remnants", rightPin, pki.rsaSigner.keyPem,
                                pki.rsaSigner.der);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string own = cards->hsm->serialOf("Signer Remnants");
    ASSERT_FALSE(own.empty());
    struct Case {
        const char* name;
        const char* pin;
        Kind kind;
    };
    for (const Case& c :
         {Case{"accepted", rightPin, Kind::found}, Case{"refused", wrongPin, Kind::failed}}) {
        SCOPED_TRACE(c.name);
        useCard(own);
        makeHub();
        knowCard();
        pin = c.pin;
        EXPECT_EQ(check(true).kind, c.kind);
        // The test's own copy must go too, or the search would find it and blame the hub.
        wipeString(pin);
        // The hub keeps a refused PIN (wiped) to spare the card automatic retries.
        if (c.kind == Kind::failed) hub.reset();
        // Returned calls can leave PIN bytes in unused stack and in registers; clearing them keeps
        // the search to copies still held somewhere.
        wipeStackAndRegisters(64 * 1024);
        // A short string moved from keeps all but its first byte.
        for (const char* part : {c.pin, c.pin + 1}) {
            const auto remnants = test::secretRemnants(part);
            EXPECT_TRUE(remnants.empty()) << test::describe(remnants);
        }
    }
}

TEST_F(MaroveltCardTest, AChallengeTheCardMustNotSignFailsWithoutTouchingTheCard) {
    // A complete DER value of 16 bytes: 11 for the OID, 3 for the integer and 2 for the outer
    // header. That is far under the 64-byte limit, so it is refused for its form and not its
    // length.
    const Bytes der = DER::sequence({DER::oid("1.2.840.113549.1.9.3"), DER::integer(7)});
    struct Case {
        const char* name;
        Json answer;
    };
    const auto b64 = [](const Bytes& bytes) { return XmlSupport::base64(bytes); };
    const Case cases[] = {
        {"65 bytes", {{"request_id", "r"}, {"challenge", b64(Bytes(65, 0x41))}}},
        {"one DER element", {{"request_id", "r"}, {"challenge", b64(der)}}},
        {"XML", {{"request_id", "r"}, {"challenge", b64(toBytes(std::string("<x/>")))}}},
        {"not Base64", {{"request_id", "r"}, {"challenge", "***"}}},
        {"no request id", {{"challenge", b64(Bytes(32, 1))}}},
        {"empty challenge", {{"request_id", "r"}, {"challenge", ""}}},
    };
    const DeskError expected(502, "BAD_CHALLENGE", "errors_desk_bad_response");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().answer(challengePath, 200, c.answer, 1, DeskSource::marovelt);
        const auto result = check(true);
        EXPECT_EQ(result.kind, Kind::failed);
        EXPECT_EQ(result.message(), expected.message());
    }
    // The card key needs the certificate, so reading that is not ruled out here; what counts is
    // that nothing was signed, sent for verification or recorded.
    EXPECT_EQ(signings, 0);
    EXPECT_TRUE(fake().requests(verifyPath, DeskSource::marovelt).empty());
    EXPECT_TRUE(hub->maroveltCard().records().empty());

    // The limit itself still goes to the card.
    fake().answer(challengePath, 200, {{"request_id", "r"}, {"challenge", b64(Bytes(64, 0x41))}}, 1,
                  DeskSource::marovelt);
    check(true);
    EXPECT_EQ(signings, 1);
}

// An ECDSA signature goes out as a DER SEQUENCE of two elements, r and s; the RSA signature stays
// the plain block, 256 bytes for a 2048-bit key.
TEST_F(MaroveltCardTest, AnECSignatureIsSentAsDERAndAnRSASignatureAsTheCardGivesIt) {
    for (const bool ec : {false, true}) {
        SCOPED_TRACE(ec ? "EC" : "RSA");
        useCard(ec ? cards->ec : cards->rsa);
        makeHub();
        fake().clearRequests(DeskSource::marovelt);
        ASSERT_EQ(check(true).kind, Kind::notFound);
        const auto sent = fake().requests(verifyPath, DeskSource::marovelt);
        ASSERT_EQ(sent.size(), 1u);
        const auto body = Json::parse(sent[0].bodyText());
        const auto signature = parseBase64(body["signature"].get<std::string>());
        ASSERT_TRUE(signature);
        EXPECT_EQ(parseBase64(body["certificate"].get<std::string>()), certificateDER());
        if (ec) {
            const auto node = DER::parse(*signature);
            EXPECT_EQ(DER::parseAll(node.content).size(), 2u);
        } else {
            EXPECT_EQ(signature->size(), 256u);
        }
    }
}

// With holdWork set the first check stays in progress, and the second is answered at once with
// skipped instead of being queued behind it.
TEST_F(MaroveltCardTest, OverlappingChecksAreSkippedAndTheStartCheckWaits) {
    holdWork = true;
    std::optional<MaroveltCheckResult> first;
    hub->checkMaroveltWithCard(true, [&](MaroveltCheckResult r) { first = r; });
    EXPECT_TRUE(hub->maroveltChecking());
    std::optional<MaroveltCheckResult> second;
    hub->checkMaroveltWithCard(true, [&](MaroveltCheckResult r) { second = r; });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, Kind::skipped);
    // Switched off before draining, so that work the held jobs start runs at once and the first
    // check reaches its end in this loop.
    holdWork = false;
    while (!held.empty()) {
        auto job = std::move(held.front());
        held.pop_front();
        job();
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Kind::notFound);
    EXPECT_FALSE(hub->maroveltChecking());

    // start(): the first automatic check comes 25 s later.
    timers.clear();
    hub->start();
    bool planned = false;
    // Other timers may be planned as well, so one match is enough. The job is not run: only the
    // plan is tested.
    for (const auto& [delay, job] : timers) planned = planned || delay == 25000ms;
    EXPECT_TRUE(planned);
    hub->stop();
}

// A check starts when a reader goes from empty to holding a card between two known lists. The flag
// tells whether the list is known; the first known one is just the starting point, so a card
// already in the reader does not count.
TEST_F(MaroveltCardTest, OnlyACardInsertedAfterTheFirstReaderListStartsACheck) {
    const auto reader = [](const char* name, bool present) {
        ReaderState state;
        state.reader = name;
        state.cardPresent = present;
        return state;
    };
    hub->readersChanged({reader("A", true)}, false);  // the monitor has not polled yet
    hub->readersChanged({reader("A", true)}, true);   // the first known list
    EXPECT_EQ(insertions, 0);
    EXPECT_EQ(challenges(), 0u);
    hub->readersChanged({reader("A", false)}, true);  // removed
    EXPECT_EQ(insertions, 0);
    hub->readersChanged({reader("A", true)}, true);  // inserted
    EXPECT_EQ(insertions, 1);
    EXPECT_EQ(challenges(), 1u);
}

}  // namespace
}  // namespace tavremul
