#pragma once

// A desk hub over both sources of the fake desk for page and package tests: the given sources
// linked with fresh sessions, workers run where the test says (at once by default), GUI
// hand-backs at once, no timers, notifications or origins; the card of the card sign-in is the
// test's when given.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "FakeDesk.h"
#include "app/desk/manager/DeskManager.h"

namespace tavremul::test {

// A moment as the desk writes it: "2026-12-17T08:00:00Z".
inline std::string deskTime(std::chrono::system_clock::time_point moment) {
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

struct DeskTestHub {
    using Work = std::function<void(std::function<void()>)>;

    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::unique_ptr<DeskManager> hub;

    DeskTestHub(const std::filesystem::path& folder, std::set<DeskSource> linked,
                WallClock now = {}, Work background = {},
                std::map<DeskSource, DeskSourceConfig> configs =
                    {{DeskSource::tavremul, FakeDesk::shared().config(DeskSource::tavremul)},
                     {DeskSource::marovelt, FakeDesk::shared().config(DeskSource::marovelt)}},
                MaroveltCardAccess card = {}) {
        for (DeskSource source : linked) {
            vault->write(std::string(deskSourceKey(source)) + "-refresh",
                         FakeDesk::shared().newSession(source).refreshToken);
        }
        DeskManager::Environment desk;
        desk.now = now ? now : [] { return std::chrono::system_clock::now(); };
        desk.background = background ? background : [](std::function<void()> job) { job(); };
        desk.toGui = [](std::function<void()> job) { job(); };
        desk.after = [](std::chrono::milliseconds, std::function<void()>) {};
        desk.notify = [](const DeskNotification&) {};
        desk.allowOrigin = [](const std::string&) {};
        desk.card = std::move(card);
        hub = std::make_unique<DeskManager>(configs, vault, folder, desk);
    }
};

}  // namespace tavremul::test
