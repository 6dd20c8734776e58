// PINs from web callers and the card's retry counter: the delay after a wrong PIN, the hold
// once the card reports few tries left or its last try, and the application's call that lifts
// it. First on the gate alone with an injected clock, then through the file signing endpoint
// with our fake PKCS#11 module as the card, counting the PINs that reach it.

#include "localservices/WebPinGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "localservices/LocalSigningService.h"
#include "smartcard/CardError.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using Clock = WebPinGate::Clock;

class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        WebPinGate::setCardForTesting([this] { return card; });
        WebPinGate::resetForTesting();
        WebPinGate::setClockForTesting([this] { return now; });
    }
    void TearDown() override {
        WebPinGate::setClockForTesting(nullptr);
        WebPinGate::resetForTesting();
        WebPinGate::setCardForTesting(nullptr);
    }

    // One web attempt whose card answers `answer` (nothing: the PIN was right). Returns the
    // error code seen (empty on success) and counts the attempts that reached the card.
    std::string attempt(const std::optional<CardError>& answer = std::nullopt) {
        try {
            WebPinGate::present([&]() -> Bytes {
                ++atCard;
                if (answer) throw *answer;
                return Bytes{1};
            });
            return "";
        } catch (const CardError& e) {
            lastError = e;
            return e.codeOr("?");
        }
    }

    static CardError wrong(std::map<std::string, bool> details = {{"son_deneme", false},
                                                                  {"az_deneme", false}}) {
        return CardError("yanl\xC4\xB1\xC5\x9F", "PIN_INCORRECT", std::move(details), true);
    }

    test::ScopedSupportFolder support;
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    std::string card = "CARD-A";  // the serial of the card in use
    int atCard = 0;
    std::optional<CardError> lastError;
};

TEST_F(Gate, DelayGrowsAfterWrongPinsAndEndsWithARightOne) {
    EXPECT_EQ(WebPinGate::delayAfter(0), 0ms);
    EXPECT_EQ(WebPinGate::delayAfter(1), 1s);
    EXPECT_EQ(WebPinGate::delayAfter(2), 2s);
    EXPECT_EQ(WebPinGate::delayAfter(3), 4s);
    EXPECT_EQ(WebPinGate::delayAfter(7), 60s);
    EXPECT_EQ(WebPinGate::delayAfter(1000), 60s);

    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    EXPECT_EQ(atCard, 1);
    // Too early: refused without reaching the card, with a text that says how long to wait.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(attempt(), "PIN_REQUIRED");
    EXPECT_EQ(atCard, 1);
    EXPECT_TRUE(lastError->isPinError());
    EXPECT_EQ(lastError->message(), localizedFormat("srv_web_pin_wait", "1"));
    EXPECT_EQ(lastError->details(),
              (std::map<std::string, bool>{{"son_deneme", false}, {"az_deneme", false}}));
    EXPECT_THROW(WebPinGate::check(), CardError);

    now += 1s;
    EXPECT_NO_THROW(WebPinGate::check());
    EXPECT_EQ(attempt(), "");  // a right PIN: no delay any more
    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    EXPECT_EQ(atCard, 3);
    now += 1s;  // back to the first delay
    EXPECT_EQ(attempt(), "");
    EXPECT_FALSE(WebPinGate::held());
    // Wrong PINs on different cards do not add up to a hold of either.
    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    now += 1s;
    card = "CARD-B";
    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    now += 2s;
    EXPECT_FALSE(WebPinGate::held());
    card = "CARD-A";
    EXPECT_FALSE(WebPinGate::held());
}

// A card that never says how many tries it has left: the gate counts by itself, holds the
// card's web PINs after two wrong ones in a row, and still does so after a restart.
TEST_F(Gate, TwoWrongWebPinsInARowHoldTheCardAcrossARestart) {
    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    now += 1s;
    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    EXPECT_TRUE(WebPinGate::held());
    for (int i = 0; i < 3; ++i) {
        now += 1h;  // no delay lifts the hold
        EXPECT_EQ(attempt(), "PIN_REQUIRED");
        // Not "few tries left": the card never said so.
        EXPECT_EQ(lastError->message(), localizedFormat("srv_web_pin_held_wrong"));
    }
    EXPECT_EQ(atCard, 2);

    // Another card is not held.
    card = "CARD-B";
    EXPECT_EQ(attempt(), "");
    card = "CARD-A";

    // The count is kept in the support folder, readable by the user only, and read back by a
    // fresh start of the services.
    const auto kept = support.folder() / "web-pin-sayaci.json";
    ASSERT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    WebPinGate::reloadForTesting();
    EXPECT_TRUE(WebPinGate::held());
    EXPECT_EQ(attempt(), "PIN_REQUIRED");
    EXPECT_EQ(atCard, 3);

    // One wrong PIN, a restart, one more: held as well.
    WebPinGate::userEnteredPin();
    EXPECT_FALSE(WebPinGate::held());
    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    WebPinGate::reloadForTesting();
    EXPECT_EQ(attempt(wrong()), "PIN_INCORRECT");
    EXPECT_TRUE(WebPinGate::held());
    WebPinGate::userEnteredPin("CARD-A");
    WebPinGate::reloadForTesting();
    EXPECT_FALSE(WebPinGate::held());
    EXPECT_EQ(attempt(), "");
}

TEST_F(Gate, FewTriesLeftHoldsWebPinsUntilTheUserEntersOne) {
    struct Case {
        const char* name;
        CardError answer;
        bool finalTry, countLow;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"few tries left", wrong({{"son_deneme", false}, {"az_deneme", true}}), false, true,
         "srv_web_pin_held"},
        {"final try", wrong({{"son_deneme", true}, {"az_deneme", false}}), true, false,
         "srv_web_pin_held"},
        {"counter unreadable", wrong({{"sayac_hatasi", true}}), false, false,
         "srv_web_pin_held_wrong"},
        {"locked", CardError("kilitli", "PIN_LOCKED", {}, true), false, false,
         "srv_web_pin_held_wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebPinGate::resetForTesting();
        atCard = 0;
        attempt(c.answer);
        EXPECT_TRUE(WebPinGate::held());
        for (int i = 0; i < 3; ++i) {
            now += 1h;  // no delay lifts the hold
            EXPECT_EQ(attempt(), "PIN_REQUIRED");
        }
        EXPECT_EQ(atCard, 1);
        EXPECT_EQ(lastError->message(), localizedFormat(c.text));
        EXPECT_EQ(lastError->details(), (std::map<std::string, bool>{{"son_deneme", c.finalTry},
                                                                     {"az_deneme", c.countLow}}));
        WebPinGate::userEnteredPin();
        EXPECT_FALSE(WebPinGate::held());
        EXPECT_EQ(attempt(), "");
        EXPECT_EQ(atCard, 2);
    }
    // Other PIN errors neither hold nor delay.
    WebPinGate::resetForTesting();
    attempt(CardError("uzunluk", "PIN_LENGTH", {}, true));
    EXPECT_EQ(attempt(), "");
}

TEST_F(Gate, WebAttemptsReachTheCardOneAtATime) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0}, most{0};
    auto slowCard = [&]() -> Bytes {
        const int n = ++inside;
        most = std::max(most.load(), n);
        std::unique_lock lock(m);
        cv.wait_for(lock, 100ms, [&] { return release; });
        --inside;
        return Bytes{1};
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { WebPinGate::present(slowCard); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(most.load(), 1);
}

// The file signing endpoint with the fake module as the card: its log names every C_Login,
// so the PINs that reached the card can be counted.
class WebPinsAtTheCard : public ::testing::Test {
protected:
    void SetUp() override {
        WebPinGate::resetForTesting();
        Pkcs11::unloadForTesting();
        CardSelection::resetBindingsForTesting();
    }
    void TearDown() override {
        Pkcs11::unloadForTesting();
        WebPinGate::setClockForTesting(nullptr);
        WebPinGate::resetForTesting();
    }

    void configure(const std::string& extra) {
        const auto& id = test::TestPki::shared().rsaSigner;
        test::writeFile(dir / "fake.conf",
                        "key=" + id.keyPem.string() + "\ncert=" + id.certDer.string() + "\nlog=" +
                            (dir / "calls.log").string() + "\npin=" + rightPin + "\n" + extra);
        Pkcs11::unloadForTesting();
        std::filesystem::remove(dir / "calls.log");
    }

    int logins() const {
        if (!std::filesystem::exists(dir / "calls.log")) return 0;
        std::istringstream in(test::readText(dir / "calls.log"));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind("C_Login", 0) == 0;
        return n;
    }

    // POST "/api/sign-by-index" as a web page sends it; the answer's status and object.
    std::pair<int, LocalSigningService::Object> sign(const std::string& pin) {
        const std::string boundary = "b0undary";
        std::string text;
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"pin", pin}, {"file", "belge"}}) {
            text += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                    "\"\r\n\r\n" + value + "\r\n";
        }
        text += "--" + boundary + "--\r\n";
        ServerRequest request;
        request.method = "POST";
        request.path = "/api/sign-by-index";
        request.headers = {{"host", "127.0.0.1:5050"},
                           {"origin", "https://app.tavremul.com.tr"},
                           {"content-type", "multipart/form-data; boundary=" + boundary}};
        request.body = toBytes(text);
        auto answer = service->handle(request);
        return {answer.status, LocalSigningService::Object::parse(toString(answer.body))};
    }

    const std::string rightPin = "4321";
    test::TempDir dir;
    test::ScopedSupportFolder support;
    test::ScopedEnv lib{"EIMZA_PKCS11_LIB", std::string(TAVREMUL_FAKEP11_PATH)};
    test::ScopedEnv conf{"TAVREMUL_FAKEP11_CONFIG", (dir / "fake.conf").string()};
    std::shared_ptr<LocalSigningService> service = LocalSigningService::make();
};

TEST_F(WebPinsAtTheCard, FewTriesLeftOrFinalTryStopWebPinsUntilTheApplicationPath) {
    struct Case {
        const char* name;
        std::string flags;
        const char* flag;  // the answer's key for it
    };
    for (const Case& c : {Case{"few tries left", "flags_after_wrong=0x10000\n", "pinCountLow"},
                          Case{"final try", "flags_after_wrong=0x20000\n", "pinFinalTry"}}) {
        SCOPED_TRACE(c.name);
        WebPinGate::resetForTesting();
        configure(c.flags);
        auto [status, object] = sign("0000");
        EXPECT_EQ(status, 401);
        EXPECT_EQ(object["code"], "PIN_INCORRECT");
        EXPECT_EQ(object[c.flag], true);
        EXPECT_EQ(logins(), 1);

        // Wrong PINs, and the right one, from web pages no longer reach the card.
        for (const std::string& pin : std::vector<std::string>{"1111", "2222", "3333", rightPin}) {
            std::tie(status, object) = sign(pin);
            EXPECT_EQ(status, 401);
            EXPECT_EQ(object["code"], "PIN_REQUIRED");
            EXPECT_EQ(object["error"], localizedFormat("srv_web_pin_held"));
            EXPECT_EQ(object[c.flag], true);
        }
        EXPECT_EQ(logins(), 1);

        // The user signs in the application with the right PIN; the application tells the gate.
        EXPECT_EQ(Pkcs11::signHash(Digest::sha256(toBytes("x")), rightPin).size(), 256u);
        WebPinGate::userEnteredPin();
        EXPECT_EQ(logins(), 2);
        std::tie(status, object) = sign(rightPin);
        EXPECT_EQ(status, 200) << object.dump();
        EXPECT_EQ(object["success"], true);
        EXPECT_EQ(logins(), 3);
    }
}

// A card of three tries that sets neither "count low" nor "final try": web pages cannot lock
// it, not even across a restart of the services, and the user's right PIN still works.
TEST_F(WebPinsAtTheCard, ACardThatTellsNoCountIsNotLockedByWebPins) {
    Clock::time_point now = Clock::now();
    WebPinGate::setClockForTesting([&] { return now; });
    configure("tries=3\n");
    for (const std::string pin : {"0000", "1111"}) {
        auto [status, object] = sign(pin);
        EXPECT_EQ(status, 401);
        EXPECT_EQ(object["code"], "PIN_INCORRECT");
        EXPECT_FALSE(object.contains("pinCountLow") && object["pinCountLow"] == true);
        now += 1min;
    }
    EXPECT_EQ(logins(), 2);
    for (int restart = 0; restart < 2; ++restart) {
        for (const std::string& pin : std::vector<std::string>{"2222", "3333", rightPin}) {
            now += 1h;
            auto [status, object] = sign(pin);
            EXPECT_EQ(status, 401);
            EXPECT_EQ(object["code"], "PIN_REQUIRED");
            EXPECT_EQ(object["error"], localizedFormat("srv_web_pin_held_wrong"));
        }
        WebPinGate::reloadForTesting();
    }
    EXPECT_EQ(logins(), 2);
    // The card is not locked: the user's PIN in the application works and opens the gate.
    EXPECT_EQ(Pkcs11::signHash(Digest::sha256(toBytes("x")), rightPin).size(), 256u);
    WebPinGate::userEnteredPin();
    auto [status, object] = sign(rightPin);
    EXPECT_EQ(status, 200) << object.dump();
}

TEST_F(WebPinsAtTheCard, AWrongPinDelaysTheNextWebAttempt) {
    Clock::time_point now = Clock::now();
    WebPinGate::setClockForTesting([&] { return now; });
    configure("");
    auto [status, object] = sign("0000");
    EXPECT_EQ(status, 401);
    EXPECT_EQ(object["code"], "PIN_INCORRECT");
    for (int i = 0; i < 20; ++i) {
        std::tie(status, object) = sign("000" + std::to_string(i % 10));
        EXPECT_EQ(status, 401);
        EXPECT_EQ(object["code"], "PIN_REQUIRED");
        EXPECT_EQ(object["error"], localizedFormat("srv_web_pin_wait", "1"));
    }
    EXPECT_EQ(logins(), 1);
    now += 1s;
    std::tie(status, object) = sign(rightPin);
    EXPECT_EQ(status, 200) << object.dump();
    EXPECT_EQ(logins(), 2);
}

}  // namespace
}  // namespace tavremul
