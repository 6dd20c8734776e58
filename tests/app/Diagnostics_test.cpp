// What a diagnostics switch prints for each kind of failure. The DER error is an Error too, but
// has no text for people: it must not come out as "malformed DER".
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/shell/Diagnostics.h"
#include "foundation/DER.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"

using namespace tavremul;

TEST(Diagnostics, DescribesEachFailureAsAPersonReadsIt) {
    struct Case {
        const char* what;
        std::function<std::string()> describe;
        std::string text;
    };
    const Case cases[] = {
        {"card",
         [] { return app::describe(CardError::fromKey("NO_TOKEN", "core_pkcs11_no_card")); },
         localizedFormat("core_pkcs11_no_card")},
        {"signing",
         [] { return app::describe(SigningError::fromKey("core_sign_target_is_source")); },
         localizedFormat("core_sign_target_is_source")},
        {"DER", [] { return app::describe(DER::DERError()); },
         localizedFormat("core_verify_failed")},
        {"transport",
         [] {
             return app::describe(HttpTransportError(HttpTransportError::Code::timedOut, "slow"));
         },
         "slow"},
        {"standard", [] { return app::describe(std::runtime_error("plain")); }, "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.describe(), c.text) << c.what;
}
