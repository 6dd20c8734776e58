// The user text of desk failures: which key's text a DeskError shows, and the texts of the
// failures that are not DeskErrors.

#include <stdexcept>

#include <gtest/gtest.h>

#include "desk/client/DeskError.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"
#include "secrets/SecretVault.h"

using namespace tavremul;

// A DeskError shows its key's text only if the key starts with "errors_" and the tables know it.
// Otherwise the generic server text takes the status and the code, then the key if there is no
// code, then nothing: 409 with CONFLICT and an unknown key shows "409" and "CONFLICT".
TEST(DeskError, MessageIsTheKnownErrorsKeyElseTheServerErrorText) {
    struct Case {
        DeskError error;
        std::string message;
    };
    const std::string bad = localizedFormat("errors_desk_bad_response");
    // A failed lookup would yield the key itself, and the first two cases would then pass without
    // any translated text.
    ASSERT_NE(bad, "errors_desk_bad_response");
    const std::vector<Case> cases = {
        {DeskError::badResponse(200), bad},
        {DeskError(429, "RATE", "errors_desk_bad_response", 30), bad},
        // An "errors_" key the tables do not know, a key without the prefix, no key at all.
        {DeskError(409, "CONFLICT", "errors_not_in_any_table"),
         localizedFormat("desk_server_error", "409", "CONFLICT")},
        {DeskError(409, std::nullopt, "errors_not_in_any_table"),
         localizedFormat("desk_server_error", "409", "errors_not_in_any_table")},
        {DeskError(400, std::nullopt, "desk_timeout"),
         localizedFormat("desk_server_error", "400", "desk_timeout")},
        {DeskError(500, std::nullopt, std::nullopt),
         localizedFormat("desk_server_error", "500", "")},
    };
    for (const Case& c : cases) {
        // message(), text() and what() must agree, so a failure reads the same whichever one a
        // caller uses.
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(DeskError::text(c.error), c.message);
        EXPECT_STREQ(c.error.what(), c.message.c_str());
    }
    // Both sides of the comparisons above come from the same lookup, so a template that dropped
    // its status placeholder would pass them; this catches it.
    EXPECT_NE(localizedFormat("desk_server_error", "500", "").find("500"), std::string::npos);
    // Every local error has a text of its own.
    for (const DeskError& local :
         {DeskError::notConfigured(), DeskError::invalidToken(), DeskError::sessionRevoked(),
          DeskError::mediaEmpty(), DeskError::mediaTooLarge(), DeskError::mediaUnsupported()}) {
        // key() is dereferenced, so each local error in the list must carry one.
        EXPECT_EQ(local.message(), localizedFormat(*local.key()));
        EXPECT_NE(local.message(), *local.key());
    }
}

TEST(DeskError, EqualityComparesAllFourFields) {
    const DeskError e(429, "C", "k", 5);
    EXPECT_EQ(e, DeskError(429, "C", "k", 5));
    EXPECT_FALSE(e == DeskError(429, "C", "k", 6));
    // Leaving out the last argument means no retry time, which differs from 5.
    EXPECT_FALSE(e == DeskError(429, "C", "k"));
    EXPECT_FALSE(e == DeskError(429, "D", "k", 5));
    EXPECT_FALSE(e == DeskError(503, "C", "k", 5));
    EXPECT_FALSE(DeskError::badTokenPair() == DeskError::badDownloadURL());  // same key
}

TEST(DeskError, TextOfOtherFailures) {
    using Code = HttpTransportError::Code;
    // A timeout drops the transport's own wording, while an unresolved host keeps it inside the
    // localized text.
    EXPECT_EQ(DeskError::text(HttpTransportError(Code::timedOut, "Timeout was reached")),
              localizedFormat("desk_timeout"));
    EXPECT_EQ(DeskError::text(HttpTransportError(Code::cannotFindHost, "Could not resolve")),
              localizedFormat("desk_unreachable", "Could not resolve"));
    const SecretVaultError vault("read", SilentKeychain::statusInteractionNotAllowed);
    EXPECT_EQ(DeskError::text(vault), localizedFormat("desk_keychain_failed", vault.message()));
    EXPECT_EQ(DeskError::text(std::runtime_error("plain")), "plain");
    EXPECT_EQ(DeskError::text(std::make_exception_ptr(DeskError::mediaEmpty())),
              DeskError::mediaEmpty().message());
}
