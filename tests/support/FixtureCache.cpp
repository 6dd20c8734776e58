#include "FixtureCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "TestSupport.h"

namespace tavremul::test {

namespace fs = std::filesystem;

namespace {

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
public:
    explicit FileLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("fixture lock");
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

}  // namespace

fs::path cachedFixture(const std::string& name, const std::function<void(const fs::path&)>& build,
                       std::chrono::hours maxAge) {
    // The fixtures depend on the test sources and the installed tools, not on how the engine was
    // built: the test script points its release and sanitizer builds at one cache.
    const char* shared = std::getenv("TAVREMUL_TEST_FIXTURE_CACHE");
    const fs::path base =
        shared && *shared ? fs::path(shared) : fs::path(TAVREMUL_BINARY_DIR) / "test-fixture-cache";
    fs::create_directories(base);
    FileLock lock(base / (name + ".lock"));
    const fs::path folder = base / name;
    const fs::path marker = folder / ".complete";
    std::error_code ec;
    if (fs::exists(marker, ec)) {
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(marker, ec);
        if (!ec && age < maxAge) return folder;
    }
    fs::remove_all(folder, ec);
    const fs::path building = base / (name + ".building");
    fs::remove_all(building, ec);
    fs::create_directories(building);
    build(building);
    writeFile(building / ".complete", std::string("ok\n"));
    fs::rename(building, folder);
    return folder;
}

}  // namespace tavremul::test
