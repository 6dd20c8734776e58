#pragma once

// Test fixtures that are slow to make (keys, certificates, token folders) are made once per build
// tree, or once in the folder TAVREMUL_TEST_FIXTURE_CACHE names, and shared by every test process,
// also by processes running at the same time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tavremul::test {

// The folder `name` under the build tree's fixture cache, filled by `build` when it is missing
// or older than `maxAge`. `build` gets an empty folder; the result is published only when
// `build` returns. Callers must treat the folder as read-only.
std::filesystem::path cachedFixture(const std::string& name,
                                    const std::function<void(const std::filesystem::path&)>& build,
                                    std::chrono::hours maxAge = std::chrono::hours(24 * 7));

}  // namespace tavremul::test
