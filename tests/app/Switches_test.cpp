// The command-line switches: their order, their arguments and flags, the small diagnostics run
// as the real program without a display, the stand-ins of the self-tests not built yet, and a
// switch without its argument falling through to a normal start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <sstream>

#include "LoopbackPki.h"
#include "ProgramRun.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "app/shell/ServicePorts.h"
#include "app/shell/Switches.h"

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// The program with the given switches, in a private home, on a display that does not exist: a
// switch that reached for one would fail.
ProcessResult runProgram(const Args& switches, std::map<std::string, std::string> env = {}) {
    // Made on the first call and shared by every later one in this test process, so what one run
    // leaves in the home is there for the next.
    static const PrivateHome home;
    Args argv{TAVREMUL_PROGRAM};
    argv.insert(argv.end(), switches.begin(), switches.end());
    // emplace keeps a name that is already set. The caller's values therefore win over the home's,
    // and both win over the display settings below: a test that passes its own XDG_DATA_HOME gets
    // it.
    for (const auto& [name, value] : home.environment()) env.emplace(name, value);
    env.emplace("DISPLAY", ":4711");
    env.emplace("WAYLAND_DISPLAY", "tavremul-test-none");
    // Names the X11 platform outright, so Qt cannot fall back to another one and hide an attempt
    // to open a window.
    env.emplace("QT_QPA_PLATFORM", "xcb");
    return run(argv, {}, env);
}

// A PDF signed by poppler's pdfsig (NSS writes the CMS in BER) with the test PKI's RSA signer.
fs::path signWithPdfsig(const TempDir& dir) {
    // The caller's folder keeps the by-products: plain.pdf (unsigned) and nss (the key database)
    // are used again by the verification test after this returns, so their names matter.
    const TestPki& pki = TestPki::shared();
    fs::path nss = dir / "nss";
    fs::create_directories(nss);
    // An empty password lets pk12util and pdfsig open the database later without asking for one.
    runOk({"certutil", "-N", "--empty-password", "-d", "sql:" + nss.string()});
    // The friendly name "signer" becomes the certificate's nickname in the NSS database, which is
    // how "-nick signer" finds it. The empty export password has to match the empty "-W" of the
    // import.
    runOk({"openssl", "pkcs12", "-export", "-inkey", pki.rsaSigner.keyPem.string(), "-in",
           pki.rsaSigner.certPem.string(), "-name", "signer", "-passout", "pass:", "-out",
           (dir / "signer.p12").string()});
    runOk({"pk12util", "-i", (dir / "signer.p12").string(), "-d", "sql:" + nss.string(), "-W", ""});
    // A one-page file: hand-written without a valid cross-reference table, mended by qpdf.
    writeFile(dir / "draft.pdf",
              std::string("%PDF-1.7\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                          "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                          "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n"
                          "trailer<</Root 1 0 R>>\n%%EOF\n"));
    // Plain run, not runOk: qpdf ends with 3 when it has written the file but had to warn, as it
    // does while rebuilding a cross-reference table.
    run({"qpdf", (dir / "draft.pdf").string(), (dir / "plain.pdf").string()});
    runOk({"pdfsig", "-add-signature", "-nssdir", "sql:" + nss.string(), "-nick", "signer",
           (dir / "plain.pdf").string(), (dir / "signed.pdf").string()});
    return dir / "signed.pdf";
}

}  // namespace

TEST(Switches, ArgumentsFollowTheFirstOccurrence) {
    struct Case {
        Args args;
        std::string name;
        // How many elements have to follow the switch; with fewer, the switch counts as absent.
        std::size_t count;
        // Two kinds of nothing: an empty list means the switch is there and takes no arguments,
        // nullopt means it is absent or short of arguments. "--cokme-sina dir" with a count of 2
        // is the second kind.
        std::optional<Args> expected;
    } cases[] = {
        {{"prog", "--pdf-dogrula", "a.pdf"}, "--pdf-dogrula", 1, Args{"a.pdf"}},
        {{"prog", "--pdf-dogrula"}, "--pdf-dogrula", 1, std::nullopt},  // missing argument
        {{"prog", "--pdf-dogrula", "a.pdf", "--pdf-dogrula", "b.pdf"},
         "--pdf-dogrula",
         1,
         Args{"a.pdf"}},
        {{"prog", "--cokme-sina", "dir"}, "--cokme-sina", 2, std::nullopt},
        {{"prog", "--tani"}, "--tani", 0, Args{}},
        {{"prog", "--TANI"}, "--tani", 0, std::nullopt},  // exact, case-sensitive
        {{"--tani"}, "--tani", 0, std::nullopt},          // element 0 is the program path
        {{}, "--tani", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Switches::arguments(c.args, c.name, c.count), c.expected);
    }
}

// The rows pin a fixed order of checks that ignores the order on the command line. In "--tani
// --masa-sina --pdf-dogrula x" all three are complete, and the one standing second wins.
TEST(Switches, TheFirstCheckInOrderWins) {
    using K = Switches::Kind;
    struct Case {
        Args args;
        // nullopt stands for a normal start: no switch was given, or the one given lacks its
        // argument.
        std::optional<K> kind;
        // Arguments are taken by position, even when they look like switches: "--imza-sina
        // --cokme-sina d" signs into a folder called "--cokme-sina", and "--cokme-sina" itself is
        // left with one argument where it needs two.
        Args arguments;
    } cases[] = {
        {{"prog"}, std::nullopt, {}},
        {{"prog", "--arka-plan"}, std::nullopt, {}},
        {{"prog", "--pdf-dogrula"}, std::nullopt, {}},  // without its argument: absent
        {{"prog", "--imza-sina"}, std::nullopt, {}},
        {{"prog", "--kart"}, std::nullopt, {}},
        {{"prog", "--tani", "--pdf-dogrula", "a.pdf"}, K::pdfCheck, {"a.pdf"}},
        {{"prog", "--ltv-sina", "--tani"}, K::validationDataCheck, {}},
        {{"prog", "--tani", "--masa-sina", "--pdf-dogrula", "x"}, K::deskSelfTest, {}},
        {{"prog", "--arac-sina", "t", "--imza-sina", "s"}, K::signingSelfTest, {"s"}},
        {{"prog", "--imza-sina", "--cokme-sina", "d"}, K::signingSelfTest, {"--cokme-sina"}},
        {{"prog", "--cokme-sina", "d", "--tani"}, K::crashTest, {"d", "--tani"}},  // by position
        {{"prog", "--paket-dogrula", "p", "h", "--pdf-dogrula", "a"}, K::packageCheck, {"p", "h"}},
        {{"prog", "--ekran-sina", "f", "--ltv-sina"}, K::screenSelfTest, {"f"}},
        {{"prog", "--masa-canli", "marovelt", "--masa-bagla", "x"}, K::deskLink, {"x"}},
        {{"prog", "--pdf-dogrula", "--arka-plan"}, K::pdfCheck, {"--arka-plan"}},
    };
    for (const auto& c : cases) {
        auto choice = Switches::choose(c.args);
        // Stops at the first row where only one side has a value, so *c.kind below is reached only
        // when it is set. The message uses args.back(), so a new row needs at least one element.
        ASSERT_EQ(choice.has_value(), c.kind.has_value()) << c.args.back();
        if (!choice) continue;
        EXPECT_EQ(choice->kind, *c.kind) << c.args.back();
        EXPECT_EQ(choice->arguments, c.arguments) << c.args.back();
    }
}

// The flags do not choose a switch themselves; they are read from the whole command line, before
// or after the switch they belong to.
TEST(Switches, FlagsStandAnywhere) {
    auto signing = Switches::choose({"prog", "--kart", "--imza-sina", "out"});
    ASSERT_TRUE(signing);
    EXPECT_TRUE(signing->card);
    EXPECT_FALSE(Switches::choose({"prog", "--imza-sina", "out"})->card);
    auto live = Switches::choose({"prog", "--destek-ac", "--masa-canli", "tavremul"});
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->openTicket);

    struct Case {
        Args args;
        // The text is split at each small "x", empty pieces and words are dropped, and exactly two
        // usable numbers must remain, rounded to whole ones. So "x1280xx800x" and "800xabcx600"
        // give a size, "1280xabc" leaves one number and "1280x800x2" three, and both give none.
        // 1280.4 becomes 1280 and 799.5 becomes 800. A negative or huge number also ends without a
        // size.
        std::optional<std::pair<int, int>> size;
    } sizes[] = {
        {{"prog", "--ekran-sina", "f", "--boyut", "1280x800"}, std::make_pair(1280, 800)},
        {{"prog", "--boyut", "1280x800", "--ekran-sina", "f"}, std::make_pair(1280, 800)},
        {{"prog", "--ekran-sina", "f", "--boyut", "x1280xx800x"}, std::make_pair(1280, 800)},
        {{"prog", "--ekran-sina", "f", "--boyut", "1280X800"}, std::nullopt},
        {{"prog", "--ekran-sina", "f", "--boyut", "1280"}, std::nullopt},
        {{"prog", "--ekran-sina", "f", "--boyut", "1280x800x2"}, std::nullopt},
        {{"prog", "--ekran-sina", "f", "--boyut", "1280xabc"}, std::nullopt},
        {{"prog", "--ekran-sina", "f", "--boyut", "1280.4x799.5"}, std::make_pair(1280, 800)},
        {{"prog", "--ekran-sina", "f", "--boyut", "800xabcx600"}, std::make_pair(800, 600)},
        {{"prog", "--ekran-sina", "f", "--boyut", "-800x600"}, std::nullopt},
        {{"prog", "--ekran-sina", "f", "--boyut", "1e99x600"}, std::nullopt},
        {{"prog", "--ekran-sina", "f", "--boyut"}, std::nullopt},
    };
    for (const auto& c : sizes) EXPECT_EQ(Switches::choose(c.args)->size, c.size) << c.args.back();

    EXPECT_EQ(Switches::deskSource("marovelt"), DeskSource::marovelt);
    // Anything but the exact lower-case word falls back to tavremul, the empty string included;
    // there is no error value.
    for (const char* word : {"tavremul", "Marovelt", "", "other"})
        EXPECT_EQ(Switches::deskSource(word), DeskSource::tavremul) << word;
}

TEST(Switches, TestPortsSetting) {
    // Each entry maps a service's usual port to the one used in its place.
    auto ports = ServicePorts::parse("5050=41000,5051=41001");
    EXPECT_EQ(ports.at(5050), 41000);
    EXPECT_EQ(ports.at(5051), 41001);
    // One bad entry of each sort: port 0, a port above 65535, a key that is no number, no "=", an
    // empty key, and letters after the digits. Each is dropped by itself, without an exception.
    EXPECT_TRUE(ServicePorts::parse("5050=0,5051=70000,x=1,5050,=5,5050=12a").empty());
    // Empty entries between commas do not disturb the good one beside them.
    EXPECT_EQ(ServicePorts::parse(",,3063=4000,").at(3063), 4000);
}

TEST(Switches, TwoSwitchesRunInTheirOrderWithoutADisplay) {
    // "--pdf-dogrula" comes before "--tani": the verification runs, the diagnosis does not.
    TempDir dir;
    ProcessResult both = runProgram({"--tani", "--pdf-dogrula", (dir / "none.pdf").string()});
    // A file that does not exist ends with 2, the same code as an invalid signature, and still
    // prints a summary line.
    EXPECT_EQ(both.exitCode, 2) << both.err;
    EXPECT_EQ(both.out.rfind("valid=false signatures=0 ", 0), 0u) << both.out;
    // "readers" is a key of the diagnosis report, so its absence shows that "--tani" did not run
    // as well.
    EXPECT_EQ(both.out.find("readers"), std::string::npos);
}

TEST(Switches, CrashTestEndsByTheProvokedCrash) {
    TempDir dir;
    for (auto [kind, signal] : {std::pair{"istisna", SIGABRT}, std::pair{"tuzak", SIGILL}}) {
        // Started through Program and not runProgram, because the raw wait status is needed to
        // tell a death by signal from an exit code. The data folder and the working folder are
        // both temporary, so whatever the crash leaves goes with them.
        Program crash({"--cokme-sina", dir.path().string(), kind},
                      {{"DISPLAY", ":4711"}, {"XDG_DATA_HOME", dir.path().string()}}, dir.path());
        auto status = crash.wait();
        ASSERT_TRUE(status) << kind;
        // The program has to die of the signal itself; a handler that turned the crash into an
        // ordinary exit would fail here.
        ASSERT_TRUE(WIFSIGNALED(*status)) << kind << " " << crash.err();
        EXPECT_EQ(WTERMSIG(*status), signal) << kind;
    }
}

TEST(Switches, ASwitchWithoutItsArgumentStartsNormally) {
    // A background start on the offscreen platform, without a secret store (no bus), with the
    // local services on private ports: the normal start answers on the plain port.
    PrivateHome home;
    auto env = home.environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    // The address names a socket that nobody listens on, so the session's real secret store cannot
    // be reached from the test.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.path("run/no-bus").string();
    Program app({"--arka-plan", "--pdf-dogrula"}, env, home.path("home"));
    // The services come up some time after the process starts, so the port is polled until it
    // answers.
    ASSERT_TRUE(eventually([&] { return health(home.plainPort).has_value(); })) << app.err();
    EXPECT_NE(health(home.plainPort)->find("\"status\":\"ok\""), std::string::npos);
    // The verification prints its summary on standard output, so silence shows that
    // "--pdf-dogrula" was passed over.
    EXPECT_TRUE(app.out().empty());

    // SIGTERM stops the services and ends the program with 0.
    app.signal(SIGTERM);
    // An exit code of 0 needs the signal to be handled: by default SIGTERM would kill the process,
    // and there would be no exit code.
    EXPECT_TRUE(app.exitedWith(0)) << app.err();
    EXPECT_FALSE(listening(home.plainPort));
}

TEST(Switches, PdfVerificationPrintsItsSummaryAndItsExitCode) {
    TempDir dir;
    fs::path signedPdf = signWithPdfsig(dir);

    ProcessResult good = runProgram({"--pdf-dogrula", signedPdf.string()});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    // The whole line is compared because its fields and their order are the switch's output
    // format; "-" stands for no error.
    EXPECT_EQ(good.out,
              "valid=true signatures=1 signer=Ay\u015fe Y\u0131lmaz issuer=Tavremul Test Root "
              "documentTimestamp=false longTerm=false error=-\n")
        << good.out;

    // One changed byte inside the signed range: not valid, exit 2.
    Bytes bytes = readFile(signedPdf);
    // A copy as a string, only for its find(); the position is the same in both, and the change is
    // made in the bytes.
    std::string text(bytes.begin(), bytes.end());
    auto pos = text.find("/Root");
    ASSERT_NE(pos, std::string::npos);
    // "/Root" becomes "/Xoot": the length stays the same, so the byte offsets recorded in the file
    // still point where they did.
    bytes[pos + 1] = 'X';
    writeFile(dir / "changed.pdf", bytes);
    ProcessResult changed = runProgram({"--pdf-dogrula", (dir / "changed.pdf").string()});
    EXPECT_EQ(changed.exitCode, 2);
    EXPECT_EQ(changed.out.rfind("valid=false ", 0), 0u) << changed.out;

    // The unsigned file left by signWithPdfsig: signer and issuer stay empty, and the error field
    // must carry a reason instead of "-".
    ProcessResult plain = runProgram({"--pdf-dogrula", (dir / "plain.pdf").string()});
    EXPECT_EQ(plain.exitCode, 2);
    EXPECT_EQ(plain.out.rfind("valid=false signatures=0 signer= issuer= ", 0), 0u) << plain.out;
    EXPECT_EQ(plain.out.find("error=-"), std::string::npos) << plain.out;

    ProcessResult missing = runProgram({"--pdf-dogrula", (dir / "nothing.pdf").string()});
    EXPECT_EQ(missing.exitCode, 2);

    // Signed twice: a line per signature follows the summary, oldest first.
    runOk({"pdfsig", "-add-signature", "-nssdir", "sql:" + (dir / "nss").string(), "-nick",
           "signer", signedPdf.string(), (dir / "twice.pdf").string()});
    ProcessResult twice = runProgram({"--pdf-dogrula", (dir / "twice.pdf").string()});
    // The second signature is appended after the first, and that must not count as a later change:
    // both stay intact, with "changedAfter=-".
    EXPECT_EQ(twice.exitCode, 0) << twice.out << twice.err;
    // Both signatures come from the same signer, so their lines differ only in the number put in
    // front.
    const std::string each =
        " signature signer=Ay\u015fe Y\u0131lmaz intact=true certifying=false error=- "
        "changedAfter=-\n";
    EXPECT_EQ(twice.out,
              "valid=true signatures=2 signer=Ay\u015fe Y\u0131lmaz issuer=Tavremul Test Root "
              "documentTimestamp=false longTerm=false error=-\n  1." +
                  each + "  2." + each)
        << twice.out;
}

TEST(Switches, DiagnosisThroughASoftwareToken) {
    const TestPki& pki = TestPki::shared();
    SoftHsmToken token;
    token.addCard("Tavremul Tani", "123456", pki.ecSigner.keyPem, pki.ecSigner.der);
    // SoftHSM2 also lists an empty token: the test token is chosen in the support folder.
    TempDir data;
    fs::create_directories(data / "Tavremul");
    // The program looks for the chosen card's serial in Tavremul/secili-kart.txt under
    // XDG_DATA_HOME, which is why the same folder is passed in the environment below.
    writeFile(data / "Tavremul/secili-kart.txt", token.serialOf("Tavremul Tani"));
    std::map<std::string, std::string> env{{"EIMZA_PKCS11_LIB", SoftHsmToken::module},
                                           {"XDG_DATA_HOME", data.path().string()}};

    ProcessResult tani = runProgram({"--tani"}, env);
    // An ASSERT, so that a failed run stops here with its error text and does not go on to a parse
    // that throws on output that is not JSON.
    ASSERT_EQ(tani.exitCode, 0) << tani.err;
    auto report = nlohmann::json::parse(tani.out);
    ASSERT_TRUE(report["cards"].is_array());
    bool found = false;
    for (const auto& card : report["cards"]) {
        // Searched by label, since the list also holds the empty token and its order is not relied
        // on.
        if (card["label"] == "Tavremul Tani") {
            found = true;
            EXPECT_EQ(card["serial"], token.serialOf("Tavremul Tani"));
            EXPECT_TRUE(card["in_use"].is_boolean());
        }
    }
    EXPECT_TRUE(found) << tani.out;
    // Checked before the fields are read: operator[] on a json object that is not const adds a
    // missing key as null instead of failing.
    ASSERT_TRUE(report.contains("certificate")) << tani.out;
    EXPECT_EQ(report["certificate"]["ec"], true);
    EXPECT_EQ(report["certificate"]["key_bits"], 256);
    EXPECT_EQ(report["certificate"]["non_repudiation"], true);
    EXPECT_TRUE(report["readers"].is_array());
    // Sorted keys, as the diagnosis promises.
    std::vector<std::string> keys;
    for (auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_LT(tani.out.find("\"cards\""), tani.out.find("\"readers\""));
}

TEST(Switches, ValidationDataFromTheLoopbackPki) {
    LoopbackPki& pki = LoopbackPki::shared();
    struct Case {
        const LoopbackPki::Cert* cert;
        // 0 when nothing is missing, 2 when there are gaps; both runs still print JSON that can be
        // parsed.
        int exitCode;
    } cases[] = {
        {&pki.good, 0},     // chain, OCSP answer and CRL all reachable
        {&pki.allDown, 2},  // every address on a closed port: the gaps are listed
    };
    for (const auto& c : cases) {
        // A new token for each row, so the card of the row before cannot be picked up.
        SoftHsmToken token;
        token.addCard("Tavremul LTV", "123456", c.cert->key, c.cert->der);
        TempDir data;
        fs::create_directories(data / "Tavremul");
        writeFile(data / "Tavremul/secili-kart.txt", token.serialOf("Tavremul LTV"));
        ProcessResult ltv = runProgram({"--ltv-sina"}, {{"EIMZA_PKCS11_LIB", SoftHsmToken::module},
                                                        {"XDG_DATA_HOME", data.path().string()}});
        ASSERT_EQ(ltv.exitCode, c.exitCode) << ltv.out << ltv.err;
        auto collected = nlohmann::json::parse(ltv.out);
        if (c.exitCode == 0) {
            EXPECT_TRUE(collected["missing"].empty()) << ltv.out;
            // The two counts are added because either kind of revocation data will do: one OCSP
            // answer and no CRL passes, and so does the reverse.
            EXPECT_GE(collected["ocsp"].get<int>() + collected["crl"].get<int>(), 1) << ltv.out;
            EXPECT_GE(collected["certificates"].size(), 2u) << ltv.out;  // leaf and its issuers
        } else {
            EXPECT_FALSE(collected["missing"].empty()) << ltv.out;
            // With every address closed both counts must be exactly 0, so nothing fetched for the
            // row before may be carried over.
            EXPECT_EQ(collected["ocsp"], 0);
            EXPECT_EQ(collected["crl"], 0);
        }
    }
}
