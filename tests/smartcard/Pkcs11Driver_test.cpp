// Driver discovery and loading: trial order, the leave-out list, start failures and the single
// error that says why no driver could be used.

#include <elf.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "foundation/Localization.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using tavremul::test::ScopedEnv;
using tavremul::test::ScopedSupportFolder;
using tavremul::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The build passes in the path of the fake PKCS#11 module. Tests load copies of it, not this file
// itself.
const fs::path fakeModule = TAVREMUL_FAKEP11_PATH;

// A copy of the fake module at `path`, with its own configuration next to it.
fs::path installFake(const fs::path& path, const std::string& config = {}) {
    // Each copy reads its own settings, so one module can play several different drivers within a
    // test. With an empty configuration no .conf file is written and the module keeps its
    // defaults.
    fs::create_directories(path.parent_path());
    fs::copy_file(fakeModule, path, fs::copy_options::overwrite_existing);
    if (!config.empty()) tavremul::test::writeFile(path.string() + ".conf", config);
    return path;
}

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The content can't be loaded, which is enough for the listing tests: candidates are picked by
    // path and name without opening the library.
    tavremul::test::writeFile(path, std::string("not a library"));
}

// A copy of the fake module marked as built for another processor (ARM64).
fs::path installForeignArchitecture(const fs::path& path) {
    installFake(path);
    // Opening for both reading and writing keeps the existing content; output mode alone would
    // truncate the library.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // In an ELF header the machine field follows the 16 identification bytes and the 2-byte file
    // type, so it starts at offset 18. The low byte goes first, as in a little-endian file: 183
    // for ARM64 is written as B7 00.
    f.seekp(18);
    const unsigned char machine[2] = {EM_AARCH64 & 0xff, EM_AARCH64 >> 8};
    f.write(reinterpret_cast<const char*>(machine), 2);
    return path;
}

// Builds search tables that point only at test folders, so drivers installed on the machine can't
// influence a result.
Pkcs11::SearchTables tables(std::vector<std::string> known, std::vector<std::string> scan = {},
                            std::vector<std::string> vendorRoots = {}) {
    Pkcs11::SearchTables t;
    t.knownLibraries = std::move(known);
    t.scanFolders = std::move(scan);
    t.vendorRoots = std::move(vendorRoots);
    // The leave-out list is the real one, so the tests exercise the names that the program itself
    // excludes.
    t.leaveOut = Pkcs11::defaultTables().leaveOut;
    return t;
}

// Isolates every search test from the machine: its own folders, its own support folder and no
// driver from the environment variable.
class DriverSearch : public ::testing::Test {
protected:
    // The tables are global state. Resetting them here works even after a failed assertion has
    // ended the test early, so the next test starts from the defaults.
    void TearDown() override { Pkcs11::setSearchTablesForTesting(std::nullopt); }
    TempDir dir;
    ScopedSupportFolder support;
    ScopedEnv noEnvLibrary{"EIMZA_PKCS11_LIB", std::nullopt};
};

}  // namespace

TEST_F(DriverSearch, CandidatesKeepOrderRulesAndLeaveOutList) {
    const fs::path envLib = dir / "custom/vendor-driver.so";  // no name pattern needed
    touch(envLib);
    const fs::path known = dir / "known/libakisp11.so";
    touch(known);
    touch(dir / "KNOWN/libakisp11.so");  // the same path in other letter case: tried once
    const fs::path scan = dir / "scan";
    touch(scan / "opensc-pkcs11.so");
    touch(scan / "zz-p11.dylib");
    touch(scan / "AKIS-UPPER.SO");  // the suffix test is case-sensitive
    touch(scan / "libcrypto.so");   // no driver-like name
    touch(scan / "p11-kit-proxy.so");
    touch(scan / "pkcs11-spy.so");
    touch(scan / "gnome-keyring-pkcs11.so");
    touch(scan / "libp11-kit.so.0");
    fs::create_symlink(scan / "libp11-kit.so.0",
                       scan / "forwarding-p11.so");  // resolves to a left-out one
    touch(dir / "opt/safenet/lib/libeTPkcs11.so");
    touch(dir / "opt/unrelated/lib/other-pkcs11.so");  // folder without a vendor hint

    // The known folder is also scanned, so its library is found a second time and must still be
    // listed once. The missing file in the known list is dropped without an error.
    const auto t = tables({known.string(), (dir / "known/missing-pkcs11.so").string(),
                           (dir / "KNOWN/libakisp11.so").string()},
                          {scan.string(), (dir / "known").string()}, {(dir / "opt").string()});
    {
        // The inner scope ends the environment setting before the relative path is tried.
        ScopedEnv env("EIMZA_PKCS11_LIB", envLib.string());
        // The order is environment, known libraries, scan folders, vendor roots. A user's explicit
        // choice is thus tried before anything that was discovered.
        EXPECT_EQ(Pkcs11::candidates(t),
                  (std::vector<std::string>{envLib.string(), known.string(),
                                            (scan / "opensc-pkcs11.so").string(),
                                            (scan / "zz-p11.dylib").string(),
                                            (dir / "opt/safenet/lib/libeTPkcs11.so").string()}));
    }
    // A relative path in the environment is never loaded, even when it exists from here.
    const fs::path relative = fs::relative(envLib, fs::current_path());
    // Makes sure that the case really tests a relative path.
    ASSERT_TRUE(relative.is_relative());
    ScopedEnv env("EIMZA_PKCS11_LIB", relative.string());
    // The known library moves to the front, which shows that the environment entry was skipped and
    // the search went on.
    EXPECT_EQ(Pkcs11::candidates(t).front(), known.string());
    // Same for a file that does not exist.
    ScopedEnv missing("EIMZA_PKCS11_LIB", (dir / "nothing-pkcs11.so").string());
    EXPECT_EQ(Pkcs11::candidates(t).front(), known.string());
}

TEST_F(DriverSearch, ADriverReachedThroughLinksIsOneCandidate) {
    // As Debian lays OpenSC out: the library in the multiarch folder, links to it (one with
    // another name) in the pkcs11 folder.
    const fs::path lib = dir / "lib";
    // This folder lies inside the other scan folder, and both are scanned by name below.
    const fs::path pkcs11 = dir / "lib/pkcs11";
    touch(lib / "opensc-pkcs11.so");
    fs::create_directories(pkcs11);
    fs::create_symlink(lib / "opensc-pkcs11.so", lib / "onepin-opensc-pkcs11.so");
    fs::create_symlink(lib / "opensc-pkcs11.so", pkcs11 / "opensc-pkcs11.so");
    // A relative link target is resolved from the folder of the link, so this one leads to the
    // onepin link in lib and from there to the library: two hops to the same file.
    fs::create_symlink("../onepin-opensc-pkcs11.so", pkcs11 / "onepin-opensc-pkcs11.so");
    touch(pkcs11 / "other-pkcs11.so");
    const auto list = Pkcs11::candidates(tables({}, {lib.string(), pkcs11.string()}));
    // Four names lead to one library. The kept path is the first in scan order, where "onepin"
    // sorts before "opensc" in the first folder; the two links in pkcs11 resolve to a file already
    // listed.
    EXPECT_EQ(list, (std::vector<std::string>{(lib / "onepin-opensc-pkcs11.so").string(),
                                              (pkcs11 / "other-pkcs11.so").string()}));
    // The error a web caller reads names each driver once.
    const std::string text = Pkcs11::classifyFailure(list, {}, {}, {}).message();
    // The onepin name ends in "opensc-pkcs11.so" too, so the search catches either name. First and
    // last position agree only if the text holds it once.
    EXPECT_EQ(text.find("opensc-pkcs11.so"), text.rfind("opensc-pkcs11.so")) << text;
}

TEST_F(DriverSearch, DefaultTablesNeverOfferTheForwardingModules) {
    // This runs over whatever drivers the machine has, possibly none, so the leave-out rule is
    // also tested directly on a fixed path below.
    for (const auto& path : Pkcs11::candidates(Pkcs11::defaultTables())) {
        const std::string name = fs::path(path).filename().string();
        EXPECT_EQ(name.find("p11-kit"), std::string::npos) << path;
        EXPECT_NE(name, "pkcs11-spy.so");
        EXPECT_TRUE(fs::path(path).is_absolute());
    }
    EXPECT_TRUE(Pkcs11::isLeftOut("/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so",
                                  Pkcs11::defaultTables().leaveOut));
}

TEST(LoadFailure, ClassifiesLoaderTexts) {
    using LF = Pkcs11::LoadFailure;
    // Order matters for texts that fit two reasons: the second one reports both a missing file and
    // a wrong architecture, and must count as architecture. For a dependency only the file name is
    // kept, so "@rpath/libsupport.1.dylib" becomes "libsupport.1.dylib".
    const std::vector<std::pair<std::string, LF>> cases = {
        {"dlopen(/x/lib.dylib): incompatible architecture (have 'x86_64', need 'arm64')",
         LF::architecture()},
        {"/x/a.so: cannot open shared object file: No such file or directory; wrong architecture: "
         "ARM64 (this system: x86-64)",
         LF::architecture()},
        {"/x/a.so: wrong ELF class: ELFCLASS32", LF::architecture()},
        {"dlopen(/x/lib.dylib): Library not loaded: @rpath/libsupport.1.dylib\n  Referenced from",
         LF::dependency("libsupport.1.dylib")},
        {"libpcsclite.so.1: cannot open shared object file: No such file or directory",
         LF::dependency("libpcsclite.so.1")},
        {"code signature not valid for use in process", LF::blocked()},
        {"/mnt/x.so: failed to map segment from shared object", LF::blocked()},
        {"/x/a.so: invalid ELF header", LF::other()},
        {"dlopen", LF::other()},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Pkcs11::loadFailure(text), expected) << text;
    }
}

TEST(ClassifyFailure, LoadFailuresOutrankStartFailuresAndMissingTokens) {
    // The candidates in trial order. The maps in each case say which of them failed to load or to
    // start, and the last list which ones started but saw no card.
    const std::vector<std::string> c = {"/a/first.so", "/b/second.so", "/c/third.so"};
    struct Case {
        std::map<std::string, std::string> load, init;
        std::vector<std::string> withoutCard;
        std::string code, message;
    };
    // The kind of failure weighs more than the position. In the first case first.so is blocked,
    // but the wrong architecture of third.so is reported; in the second, the blocked third.so
    // beats the missing dependency of second.so. A start failure is reported only without load
    // failures, and it outranks drivers that saw no card.
    const std::vector<Case> cases = {
        {{{"/a/first.so", "code signature invalid"}, {"/c/third.so", "incompatible architecture"}},
         {},
         {},
         "ARCH_UNSUPPORTED",
         localizedFormat("core_pkcs11_arch_unsupported", "third.so", Pkcs11::hostArchitecture())},
        {{{"/b/second.so", "Library not loaded: /opt/x/libdep.so (no such file)"},
          {"/c/third.so", "system policy"}},
         {},
         {},
         "DRIVER_LOAD_FAILED",
         localizedFormat("core_pkcs11_driver_blocked", "third.so")},
        {{{"/b/second.so", "libdep.so.2: cannot open shared object file: No such file"}},
         {{"/a/first.so", "C_Initialize 0x6"}},
         {},
         "DRIVER_LOAD_FAILED",
         localizedFormat("core_pkcs11_driver_dependency_missing", "second.so", "libdep.so.2")},
        {{{"/c/third.so", "odd"}},
         {},
         {},
         "DRIVER_LOAD_FAILED",
         localizedFormat("core_pkcs11_driver_load_failed", "third.so")},
        {{},
         {{"/b/second.so", "C_Initialize 0x6"}},
         {"/a/first.so"},
         "DRIVER_LOAD_FAILED",
         localizedFormat("core_pkcs11_driver_start_failed", "second.so")},
        {{},
         {},
         {"/a/first.so", "/c/third.so"},
         "NO_TOKEN",
         localizedFormat("core_pkcs11_no_token_seen", "first.so, third.so")},
        {{},
         {},
         {},
         "NO_TOKEN",
         localizedFormat("core_pkcs11_no_token_seen", "first.so, second.so, third.so")},
    };
    for (const auto& k : cases) {
        // When nothing was recorded for any candidate, as in the last case, the message names them
        // all.
        const CardError e = Pkcs11::classifyFailure(c, k.load, k.init, k.withoutCard);
        EXPECT_EQ(e.code(), k.code);
        EXPECT_EQ(e.message(), k.message);
        // A driver problem must not look like a wrong PIN to the caller.
        EXPECT_FALSE(e.isPinError());
        EXPECT_TRUE(e.details().empty());
    }
    // An empty candidate list has its own code, which separates "nothing installed" from
    // "installed but no card seen".
    const CardError none = Pkcs11::classifyFailure({}, {}, {}, {});
    EXPECT_EQ(none.code(), "NO_DRIVER");
    EXPECT_EQ(none.message(), localizedFormat("core_pkcs11_no_driver"));
}

TEST_F(DriverSearch, ForeignArchitectureIsNamedInTheError) {
    const fs::path arm = installForeignArchitecture(dir / "drivers/libakis-arm64-pkcs11.so");
    // The copy is the only candidate, so the search has nothing to fall back on and must report
    // why this one failed.
    Pkcs11::setSearchTablesForTesting(tables({arm.string()}));
    try {
        (void)Pkcs11::certificate();
        FAIL() << "a driver of another processor was used";
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "ARCH_UNSUPPORTED");
        EXPECT_EQ(e.message(),
                  localizedFormat("core_pkcs11_arch_unsupported", "libakis-arm64-pkcs11.so",
                                  Pkcs11::hostArchitecture()));
        // Checked apart from the comparison above, which would also hold if the localized text
        // ignored its arguments.
        EXPECT_NE(e.message().find("libakis-arm64-pkcs11.so"), std::string::npos);
    }
    // The diagnosis reports the failure as data instead of throwing, with the same code as the
    // exception. Its error maps use the full path as key, while the message shows just the file
    // name.
    const auto report = Pkcs11::diagnose();
    EXPECT_TRUE(report["library"].is_null());
    EXPECT_EQ(report["library_error_code"], "ARCH_UNSUPPORTED");
    EXPECT_NE(report["load_errors"][arm.string()].get<std::string>().find("ARM64"),
              std::string::npos);
}

TEST_F(DriverSearch, FirstDriverWithATokenIsChosenAfterOthersAreRecorded) {
    // The log file lets the test see calls made inside a driver that the search has already given
    // up.
    const std::string log = (dir / "calls.log").string();
    const fs::path empty = installFake(dir / "a/empty-pkcs11.so", "serials=\nlog=" + log + "\n");
    const fs::path badStart = installFake(dir / "b/badstart-pkcs11.so", "initialize_rv=6\n");
    // The setting is decimal, so 10 comes back as 0xa in the recorded error.
    const fs::path hexStart = installFake(dir / "c/hexstart-pkcs11.so", "initialize_rv=10\n");
    // Here C_GetFunctionList itself returns 0 but supplies no list. The driver is still refused,
    // and the recorded error shows that 0x0.
    const fs::path noList = installFake(dir / "d/nolist-pkcs11.so", "no_function_list=1\n");
    // Its C_Initialize returns 0x191, and the driver must be accepted all the same, unlike those
    // returning 6 and 10.
    const fs::path good =
        installFake(dir / "e/good-pkcs11.so", "serials=GOOD01\ninitialize_rv=0x191\n");
    // This copy has a log of its own, whose mere existence would show that the driver had been
    // used.
    const fs::path never = installFake(dir / "f/never-pkcs11.so", "log=" + log + ".never\n");
    Pkcs11::setSearchTablesForTesting(tables({empty.string(), badStart.string(), hexStart.string(),
                                              noList.string(), good.string(), never.string()}));
    // This call runs the search: one driver without a token, three that fail to start, then the
    // good one. The library path is read afterwards because the choice is made here.
    const auto cards = Pkcs11::cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].serial, "GOOD01");
    EXPECT_TRUE(cards[0].inUse);
    EXPECT_EQ(Pkcs11::libraryPath(), good.string());

    const auto report = Pkcs11::diagnose();
    EXPECT_EQ(report["library"], good.string());
    EXPECT_EQ(report["library_manufacturer"], "Tavremul Test");
    EXPECT_EQ(report["library_version"], "1.2");
    EXPECT_EQ(report["active_serial"], "GOOD01");
    // A driver without a token is listed apart from the failed ones, since it started correctly.
    // The failures stay in the report although a later driver was chosen.
    EXPECT_EQ(report["libraries_without_card"], nlohmann::json::array({empty.string()}));
    EXPECT_EQ(report["init_errors"][badStart.string()], "C_Initialize 0x6");
    EXPECT_EQ(report["init_errors"][hexStart.string()], "C_Initialize 0xa");
    EXPECT_EQ(report["init_errors"][noList.string()], "C_GetFunctionList 0x0");
    // The driver without a token was finalized before the next one was tried; the candidate
    // after the chosen one was never opened.
    EXPECT_NE(tavremul::test::readText(log).find("C_Finalize"), std::string::npos);
    EXPECT_FALSE(fs::exists(log + ".never"));
}

TEST_F(DriverSearch, NoUsableDriverGivesOneReason) {
    // With empty tables there is no candidate at all. Listing cards then gives an empty list,
    // while signing, which can't go on without a driver, throws.
    Pkcs11::setSearchTablesForTesting(tables({}));
    EXPECT_TRUE(Pkcs11::cards().empty());
    try {
        (void)Pkcs11::signHash(Bytes(32, 1), "1234");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "NO_DRIVER");
    }
    auto report = Pkcs11::diagnose();
    EXPECT_TRUE(report["library"].is_null());
    EXPECT_EQ(report["library_error_code"], "NO_DRIVER");
    EXPECT_TRUE(report["tokens"].empty());
    // Without a token the key is absent, not null, so readers of the report must test for it.
    EXPECT_FALSE(report.contains("active_serial"));

    const fs::path empty = installFake(dir / "x/empty-pkcs11.so", "serials=\n");
    // Replacing the tables within one test must lead to a new search: the next call has to see the
    // new driver and not repeat the earlier NO_DRIVER result.
    Pkcs11::setSearchTablesForTesting(tables({empty.string()}));
    try {
        (void)Pkcs11::certificate();
        FAIL();
    } catch (const CardError& e) {
        // The driver loads and starts but offers no token, so the reason changes from a missing
        // driver to a missing card, and the text names the library that was tried.
        EXPECT_EQ(e.code(), "NO_TOKEN");
        EXPECT_EQ(e.message(), localizedFormat("core_pkcs11_no_token_seen", "empty-pkcs11.so"));
    }
}
