#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "foundation/Localization.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;

namespace {

const Bytes nxpAtr = test::fromHex("3B9F968131FE4580655443D3210831C073F6218081055B");
const Bytes unknownAtr = test::fromHex("3B8F8001804F0CA000000306030001000000006A");

// Readers as a test sets them; each slots() call returns the current list.
class FakeReaderSource : public ReaderSource {
public:
    std::vector<ReaderSlotEntry> slots() override {
        std::scoped_lock lock(mutex);
        ++calls;
        return entries;
    }
    void set(std::vector<ReaderSlotEntry> e) {
        std::scoped_lock lock(mutex);
        entries = std::move(e);
    }
    std::mutex mutex;
    std::vector<ReaderSlotEntry> entries;
    int calls = 0;
};

ReaderSlotEntry reader(const std::string& name, SlotState state,
                       std::optional<Bytes> atr = std::nullopt) {
    return {name, ReaderSlot{state, std::move(atr)}};
}

// Collects what the monitor publishes and lets a test wait for it with a deadline.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CardMonitor::Publication> seen;

    CardMonitor::Observer observer() {
        return [this](const CardMonitor::Publication& p) {
            std::scoped_lock lock(mutex);
            seen.push_back(p);
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return seen.size() >= count; });
    }
};

}  // namespace

TEST(CardMonitor, SnapshotSortsAndMapsSlotStates) {
    FakeReaderSource source;
    source.set({
        reader("Reader B", SlotState::validCard, Bytes{0x3B, 0x9F, 0x96}),
        reader("Reader A", SlotState::muteCard, Bytes{0x3B, 0x00}),
        reader("Reader C", SlotState::probing, Bytes{0x3b, 0xab}),
        reader("Reader D", SlotState::empty, Bytes{0x3B}),
        {"Reader E", std::nullopt},
        reader("Reader F", SlotState::missing),
        reader("Reader G", SlotState::validCard),
        reader("Ä reader", SlotState::empty),  // code points, not locale order
    });
    auto list = CardMonitor::snapshot(source);
    const std::vector<ReaderState> expected = {
        {"Reader A", true, "", true},      {"Reader B", true, "3B9F96", false},
        {"Reader C", true, "3BAB", false}, {"Reader D", false, "", false},
        {"Reader E", false, "", false},    {"Reader F", false, "", false},
        {"Reader G", true, "", false},     {"Ä reader", false, "", false},
    };
    EXPECT_EQ(list, expected);
}

TEST(CardMonitor, PublishesReaderAndCardChangesAndStatusLines) {
    auto source = std::make_shared<FakeReaderSource>();
    CardMonitor monitor(source, std::chrono::hours(1));
    Recorder recorder;
    monitor.addObserver(recorder.observer());

    // Before the first poll: "checking", even though a reader exists.
    source->set({reader("R1", SlotState::empty)});
    EXPECT_FALSE(monitor.checked());
    EXPECT_EQ(monitor.statusLine(), localizedFormat("tray_card_checking"));
    EXPECT_NE(localizedFormat("tray_card_checking"), "tray_card_checking");

    struct Step {
        std::vector<ReaderSlotEntry> readers;
        bool changed;
        std::string status;
    };
    const std::string generic = localizedFormat("tray_card_generic");
    const std::vector<Step> steps = {
        {{}, false, localizedFormat("main_no_reader")},  // nothing yet
        {{reader("R1", SlotState::empty)},
         true,
         localizedFormat("main_card_not_inserted")},  // appears
        {{reader("R1", SlotState::empty)}, false, localizedFormat("main_card_not_inserted")},
        {{reader("R1", SlotState::validCard, nxpAtr)},
         true,
         localizedFormat("tray_card_inserted", std::string("AKİS 2.2.8 (NXP)"))},
        {{reader("R1", SlotState::validCard, unknownAtr)},
         true,
         localizedFormat("tray_card_inserted", generic)},
        {{reader("R1", SlotState::muteCard, unknownAtr)}, true, localizedFormat("tray_card_mute")},
        {{reader("R1", SlotState::empty)},
         true,
         localizedFormat("main_card_not_inserted")},  // removed
        // Two readers with cards: the first by name is reported.
        {{reader("R2", SlotState::validCard, unknownAtr),
          reader("R1", SlotState::validCard, nxpAtr)},
         true,
         localizedFormat("tray_card_inserted", std::string("AKİS 2.2.8 (NXP)"))},
        {{}, true, localizedFormat("main_no_reader")},  // readers unplugged
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        source->set(steps[i].readers);
        monitor.pollNow();
        ASSERT_EQ(recorder.seen.size(), i + 1);
        const auto& p = recorder.seen.back();
        EXPECT_TRUE(p.checked);
        EXPECT_EQ(p.readersChanged, steps[i].changed) << "step " << i;
        EXPECT_EQ(p.readers, monitor.readers());
        EXPECT_EQ(monitor.statusLine(), steps[i].status) << "step " << i;
        EXPECT_NE(monitor.statusLine().find("tray_card"), 0u);
    }
    EXPECT_TRUE(monitor.checked());
}

// The token probe (the driver's token list in the product) is asked only while no reader
// reports a card, and a change of its answer is published like a change of the readers: a token
// the reader service does not see is followed as well. A probe that throws lists nothing.
TEST(CardMonitor, TokenProbeFollowsTokensNoReaderSees) {
    auto source = std::make_shared<FakeReaderSource>();
    std::mutex answerLock;
    std::vector<std::string> answer;
    bool fail = false;
    int asked = 0;
    CardMonitor monitor(source, std::chrono::hours(1), [&]() -> std::vector<std::string> {
        std::scoped_lock lock(answerLock);
        ++asked;
        if (fail) throw std::runtime_error("driver gone");
        return answer;
    });
    Recorder recorder;
    monitor.addObserver(recorder.observer());

    struct Step {
        const char* what;
        std::vector<ReaderSlotEntry> readers;
        std::vector<std::string> answer;
        bool fail;
        bool asked;
        std::vector<std::string> tokens;
        bool tokensChanged;
    };
    const std::vector<Step> steps = {
        {"no reader, no token", {}, {}, false, true, {}, false},
        {"a token appears", {}, {"S1"}, false, true, {"S1"}, true},
        {"still there", {}, {"S1"}, false, true, {"S1"}, false},
        {"pulled out", {}, {}, false, true, {}, true},
        {"back", {reader("R1", SlotState::empty)}, {"S1"}, false, true, {"S1"}, true},
        {"a reader sees a card",
         {reader("R1", SlotState::validCard, nxpAtr)},
         {"S1"},
         false,
         false,
         {},
         true},
        {"the driver fails", {}, {"S1"}, true, true, {}, false},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.what);
        source->set(step.readers);
        int before = 0;
        {
            std::scoped_lock lock(answerLock);
            answer = step.answer;
            fail = step.fail;
            before = asked;
        }
        monitor.pollNow();
        ASSERT_EQ(recorder.seen.size(), i + 1);
        const auto& p = recorder.seen.back();
        EXPECT_EQ(asked > before, step.asked);
        EXPECT_EQ(p.tokens, step.tokens);
        EXPECT_EQ(p.tokensChanged, step.tokensChanged);
    }
    // The shared monitor's probe starts no driver of its own.
    if (!Pkcs11::libraryPath()) {
        EXPECT_TRUE(CardMonitor::driverTokens().empty());
    }
}

TEST(CardMonitor, DiagnosticRows) {
    const std::vector<ReaderState> readers = {
        {"Mute", true, "", true},
        {"Unknown", true, "3B8F80", false},
        {"Known", true, "3B9F968131FE4580655443D3210831C073F6218081055B", false},
        {"Empty", false, "", false},
    };
    auto rows = CardMonitor::rows(readers, {"/usr/lib/x86_64-linux-gnu/libakisp11.so"});
    ASSERT_EQ(rows.size(), 4u);

    EXPECT_EQ(rows[0]["card_state"], "mute");
    EXPECT_TRUE(rows[0]["card_type"].is_null());
    EXPECT_FALSE(rows[0].contains("provider_hint_url"));
    EXPECT_FALSE(rows[0].contains("driver"));

    EXPECT_TRUE(rows[1].contains("card_type"));
    EXPECT_TRUE(rows[1]["card_type"].is_null());
    EXPECT_FALSE(rows[1].contains("driver"));
    EXPECT_EQ(rows[1]["card_state"], "ok");
    EXPECT_EQ(rows[1]["provider_hint_url"], CardMonitor::providerListURL);
    EXPECT_EQ(rows[1]["driver_installed"], true);  // any library counts for an unknown card

    EXPECT_EQ(rows[2]["card_type"], "AKİS 2.2.8 (NXP)");
    EXPECT_EQ(rows[2]["driver"], "Akia 6.5.4");
    EXPECT_TRUE(rows[2].contains("driver_url"));
    EXPECT_TRUE(rows[2].contains("driver_sha256"));
    EXPECT_EQ(rows[2]["driver_installed"], true);
    EXPECT_FALSE(rows[2].contains("provider_hint_url"));
    EXPECT_EQ(rows[2].begin().key(), "reader");

    EXPECT_EQ(rows[3]["card_state"], "absent");
    EXPECT_EQ(rows[3]["card_present"], false);
    EXPECT_EQ(CardMonitor::rows(readers, {})[2]["driver_installed"], false);
}

TEST(CardMonitor, WorkerPollsAtOnceAndStartsOnlyOnce) {
    auto source = std::make_shared<FakeReaderSource>();
    source->set({reader("R1", SlotState::validCard, nxpAtr)});
    Recorder recorder;
    {
        CardMonitor monitor(source, std::chrono::hours(1));
        monitor.addObserver(recorder.observer());
        EXPECT_FALSE(monitor.started());
        monitor.start();
        monitor.start();
        EXPECT_TRUE(monitor.started());
        ASSERT_TRUE(recorder.waitFor(1));
        EXPECT_TRUE(monitor.checked());
        EXPECT_EQ(monitor.readers().size(), 1u);
        // A poll asked for meanwhile is serialised with the worker's and publishes in order.
        monitor.pollNow();
        ASSERT_TRUE(recorder.waitFor(2));
        EXPECT_FALSE(recorder.seen[1].readersChanged);
    }  // destroying the monitor stops its worker without waiting for the hour
}

TEST(CardMonitor, PcscWithoutServiceGivesEmptyListAndNoError) {
    test::TempDir dir;
    // Point the pcsc-lite client at a socket nobody listens on: no pcscd.
    test::ScopedEnv socket("PCSCLITE_CSOCK_NAME", (dir / "pcscd.comm").string());
    auto source = std::make_shared<PcscReaderSource>();
    EXPECT_TRUE(source->slots().empty());
    EXPECT_TRUE(source->slots().empty());  // and again, with a fresh attempt at a context
    CardMonitor monitor(source, std::chrono::hours(1));
    monitor.pollNow();
    EXPECT_TRUE(monitor.checked());
    EXPECT_TRUE(monitor.readers().empty());
    EXPECT_EQ(monitor.statusLine(), localizedFormat("main_no_reader"));
}

// The stop at quit: the poll under way (its token probe may be inside the driver) is waited for,
// and no poll begins afterwards, not even after another start().
TEST(CardMonitor, StopWaitsForThePollUnderWayAndEndsThePolling) {
    auto source = std::make_shared<FakeReaderSource>();  // no reader: the probe is asked
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    int probes = 0;
    CardMonitor monitor(source, std::chrono::milliseconds(1), [&] {
        std::unique_lock lock(mutex);
        ++probes;
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return std::vector<std::string>{};
    });
    monitor.start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
    }
    auto stopped =
        std::async(std::launch::async, [&] { return monitor.stop(std::chrono::seconds(20)); });
    {
        std::scoped_lock lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(stopped.get());
    const int polled = probes;
    monitor.start();
    monitor.pollNow();  // a poll asked for directly still runs, on the caller's thread
    EXPECT_EQ(probes, polled + 1);
    EXPECT_TRUE(monitor.stop(std::chrono::milliseconds(0)));
}
