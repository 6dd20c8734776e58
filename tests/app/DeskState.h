#pragma once

// Gives the shared desk hub (the real one) a desk state for tests of the shell: the configured
// sources on loopback roots, linked or not (a refresh token in a memory vault), the envelopes
// awaiting the user (the first source's cached counts) and whether the tray counts them. The hub
// is started; its workers run only while it is reset and started (where it learns which sources
// are linked, from the memory vault), then they, its timers and streams drop their work, so
// nothing reaches the network.

#include <set>

#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/DeskSourceState.h"
#include "secrets/SecretVault.h"

namespace tavremul::test {

struct DeskState {
    std::set<DeskSource> configured;
    bool linked = false;
    int awaiting = 0;
    bool menuCount = true;  // the notification preference "count in the tray"
};

inline void setDeskState(const DeskState& wanted) {
    static TempDir folder;  // the hub's cache and preferences, for the life of the test program
    std::filesystem::remove(folder.path() / DeskFiles::cacheName);
    auto vault = std::make_shared<MemoryVault>();
    std::map<DeskSource, DeskSourceConfig> configs;
    std::map<std::string, DeskSourceState> cache;
    for (DeskSource source : wanted.configured) {
        const std::string key(deskSourceKey(source));
        DeskSourceConfig config;
        config.source = source;
        config.apiRoot = "http://127.0.0.1:9/" + key + "/api";
        config.authRoot = "http://127.0.0.1:9/" + key + "/auth";
        config.webRoot = "http://localhost:9/" + key + "/web";
        configs.emplace(source, config);
        if (!wanted.linked) continue;
        vault->write(key + "-refresh", "refresh");
        DeskSourceState state = DeskSourceState::empty(source);
        const int awaiting = cache.empty() ? wanted.awaiting : 0;
        state.counts = DeskSummary{awaiting, 0, 0, 0, 0, std::nullopt};
        cache.emplace(key, state);
    }
    if (!cache.empty())
        DeskFiles::write(DeskFiles::encodeCache(cache), folder.path() / DeskFiles::cacheName);
    NotificationPreferences preferences;
    preferences.menuCount = wanted.menuCount;
    DeskFiles::write(DeskFiles::encodePreferences(preferences),
                     folder.path() / DeskFiles::preferencesName);

    DeskManager::Environment environment;
    environment.now = [] { return DeskManager::Clock::now(); };
    auto setting = std::make_shared<bool>(true);
    auto whileSetting = [setting](std::function<void()> work) {
        if (*setting) work();
    };
    environment.background = whileSetting;
    environment.toGui = whileSetting;
    environment.after = [](std::chrono::milliseconds, std::function<void()>) {};
    environment.notify = [](const DeskNotification&) {};
    environment.openStream = [](DeskSource, const std::shared_ptr<DeskClient>&, const std::string&,
                                DeskStreamEvents) { return std::unique_ptr<DeskStreamHandle>(); };
    environment.allowOrigin = [](const std::string&) {};
    DeskManager& hub = DeskManager::shared();
    hub.resetForTesting(std::move(configs), std::move(vault), folder.path(),
                        std::move(environment));
    hub.start();
    *setting = false;
}

}  // namespace tavremul::test
