#pragma once

// poppler's pdfsig as a second PDF signer in tests: a throwaway NSS database holding test
// identities under nicknames, and one signature added with it; and pdfsig's listing of a file's
// signatures cut into one block per signature.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestSupport.h"

namespace tavremul::test {

// Makes the NSS database `db` (an empty folder is created) with each identity's key and
// certificate under its nickname; `work` holds the intermediate PKCS #12 files.
inline void makeNssDatabase(const std::filesystem::path& db, const std::filesystem::path& work,
                            const std::map<std::string, const TestPki::Identity*>& identities) {
    std::filesystem::create_directories(db);
    runOk({"certutil", "-N", "--empty-password", "-d", "sql:" + db.string()});
    for (const auto& [nick, id] : identities) {
        const std::filesystem::path p12 = work / (nick + ".p12");
        runOk({"openssl", "pkcs12", "-export", "-in", id->certPem, "-inkey", id->keyPem, "-out",
               p12, "-passout", "pass:", "-name", nick});
        runOk({"pk12util", "-i", p12, "-d", "sql:" + db.string(), "-W", ""});
    }
}

// pdfsig signs `in` as `nick` into `out`: in a new signature field, or as `options` say (such
// as {"-sign", field} for a prepared field, or "-etsi" for a CAdES sub-filter).
inline void pdfsigSign(const std::filesystem::path& db, const std::string& nick,
                       const std::filesystem::path& in, const std::filesystem::path& out,
                       const std::vector<std::string>& options = {"-add-signature"}) {
    std::vector<std::string> argv = {"pdfsig", "-nssdir", db.string(), "-nick", nick};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {in.string(), out.string()});
    runOk(argv);
}

// pdfsig's listing cut into one block per signature, in file order.
inline std::vector<std::string> pdfsigBlocks(const std::string& listing) {
    std::vector<std::string> blocks;
    for (std::size_t at = listing.find("Signature #"); at != std::string::npos;) {
        const std::size_t next = listing.find("Signature #", at + 1);
        blocks.push_back(listing.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return blocks;
}

// The blocks of pdfsig's listing of `pdf` (whatever pdfsig's exit code: it is not 0 when a
// signature does not verify).
inline std::vector<std::string> pdfsigBlocksOf(const std::filesystem::path& pdf) {
    return pdfsigBlocks(run({"pdfsig", pdf.string()}).out);
}

}  // namespace tavremul::test
