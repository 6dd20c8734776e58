/*
 * Runs Basic code inside a headless soffice and uses that to produce signed documents.
 * runLibreOfficeBasic() prepares the profile, writes the code into its Standard library as Module1
 * and starts soffice with a script address that names the sub. libreOfficeSignedDocuments() fills
 * an NSS database with the test keys, runs the signing macro against it and lets cachedFixture()
 * publish the result. A throw inside the build step keeps an incomplete folder from being
 * published.
 */
#include "LibreOfficeMacro.h"

#include <gtest/gtest.h>

#include <vector>

#include "FixtureCache.h"

namespace tavremul::test {

namespace fs = std::filesystem;

namespace {

// Works on single characters of the input, so the "&" of an entity it has just written is not
// escaped again: a<b & c becomes a&lt;b &amp; c.
std::string escapedXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

ProcessResult runLibreOfficeBasic(const fs::path& profile, const std::string& code,
                                  const std::string& sub,
                                  const std::map<std::string, std::string>& env) {
    // A new profile is set up by a first start: only then does it run macros of its own.
    const std::string installation = "-env:UserInstallation=file://" + profile.string();
    // The presence of script.xlc tells a profile that has been started before from a new one, so
    // the extra start is paid once per profile.
    if (!fs::exists(profile / "user" / "basic" / "script.xlc"))
        run({"soffice", "--headless", "--terminate_after_init", installation}, {}, {},
            kLibreOfficeSeconds);
    // Both files are rewritten on every call, so a profile can be used again with different code.
    const fs::path library = profile / "user" / "basic" / "Standard";
    fs::create_directories(library);
    writeFile(library / "script.xlb",
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<library:library xmlns:library=\"http://openoffice.org/2000/library\""
                          " library:name=\"Standard\" library:readonly=\"false\""
                          " library:passwordprotected=\"false\">"
                          "<library:element library:name=\"Module1\"/></library:library>\n"));
    // Basic source often holds &, < and quotes, which would break the XML if they were written
    // unescaped.
    writeFile(library / "Module1.xba",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<script:module xmlns:script=\"http://openoffice.org/2000/script\""
              " script:name=\"Module1\" script:language=\"StarBasic\">" +
                  escapedXml(code) + "</script:module>\n");
    // The result is returned unjudged; callers decide what counts as success.
    return run(
        {"soffice", "--headless", installation,
         "vnd.sun.star.script:Standard.Module1." + sub + "?language=Basic&location=application"},
        {}, env, kLibreOfficeSeconds);
}

// The build step runs only when the cache has no fresh folder under this key.
fs::path libreOfficeSignedDocuments() {
    return cachedFixture(TestPki::cacheKey("libreoffice-signed-v1"), [](const fs::path& folder) {
        const TestPki& pki = TestPki::shared();
        TempDir work;
        // The two keys in an NSS database, where LibreOffice looks for signing certificates.
        const fs::path nss = work / "nss";
        fs::create_directories(nss);
        // With an empty password, later access to the database needs no password prompt.
        runOk({"certutil", "-N", "-d", "sql:" + nss.string(), "--empty-password"});
        // NSS tools import private keys from PKCS#12, so each PEM pair is packed first. The second
        // round overwrites key.p12, which is no longer needed once imported.
        for (const auto* id : {&pki.rsaSigner, &pki.ecSigner}) {
            const fs::path p12 = work / "key.p12";
            runOk({"openssl", "pkcs12", "-export", "-inkey", id->keyPem.string(), "-in",
                   id->certPem.string(), "-out", p12.string(), "-passout", "pass:x"});
            runOk({"pk12util", "-i", p12.string(), "-d", "sql:" + nss.string(), "-W", "x"});
        }
        const ProcessResult ran = runLibreOfficeBasic(
            work / "profile", readText(sourceDir() / "tests/support/scripts/libreoffice-sign.bas"),
            "SignDocuments",
            {{"MOZILLA_CERTIFICATE_FOLDER", "sql:" + nss.string()},
             {"LIBREOFFICE_SIGN_OUT", folder.string()},
             // The subjects' common names: Ayşe Yılmaz (RSA) and Mehmet Öz (P-256).
             {"LIBREOFFICE_SIGN_JOBS", "Ay|rsa.odt Mehmet|ec.odt"}});
        // The macro's own log decides success, not the exit code of soffice. A missing log counts
        // as a failure, and the process output goes into the message to help find the cause.
        const std::string log = fs::exists(folder / "log.txt") ? readText(folder / "log.txt") : "";
        if (log.find("done") == std::string::npos)
            throw std::runtime_error("LibreOffice did not sign: " + log + ran.out + ran.err);
    });
}

}  // namespace tavremul::test
