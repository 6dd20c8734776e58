#pragma once

// poppler's pdfsig as a second PDF signer in tests: a throwaway NSS database holding test
// identities under nicknames, and one signature added with it.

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

}  // namespace tavremul::test
