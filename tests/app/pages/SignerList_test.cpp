// The lines that name every signer of a document on the result card, the batch card and the
// reports: numbered oldest first, each with its time and role, coloured by its own state.

#include "app/pages/SignerList.h"

#include <gtest/gtest.h>

#include "PagesTestEnvironment.h"
#include "SignedSamples.h"
#include "TestSupport.h"
#include "app/pages/Texts.h"

namespace tavremul {
namespace {

using SignatureVerifier::Result;

TEST(SignerList, EverySignerWithItsOwnState) {
    const test::ScopedTimeZone utc("UTC0");
    Result r = test::samples::twoSignersResult();
    std::vector<pages::SignerLine> lines = pages::signerLines(r);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].title, QString("1. Ay\u015fe Y\u0131lmaz \u00b7 16.03.2025 09:30"));
    EXPECT_EQ(lines[0].tone, pages::Tone::orange);
    EXPECT_EQ(lines[0].state,
              pages::uiText("main_verify_signer_page_changed", r.signatures[0].changedAfter));
    EXPECT_EQ(lines[1].title, QString("2. Mehmet \u00d6z \u00b7 17.03.2025 14:05"));
    EXPECT_EQ(lines[1].tone, pages::Tone::green);
    EXPECT_EQ(lines[1].state, pages::uiText("main_verify_signer_intact"));

    // Its own error wins over what changed after it; a certifying signature and a document
    // timestamp are named as such; a signer without a readable name is still listed.
    r.signatures[0].error = "imza bozuk";
    r.signatures[0].certifying = true;
    r.signatures[0].signingTime.reset();
    Result::Signature stamp;
    stamp.documentTimestamp = true;
    stamp.intact = true;
    Result::Signature unnamed;
    r.signatures.push_back(stamp);
    r.signatures.push_back(unnamed);
    lines = pages::signerLines(r);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].title, QString("1. Ay\u015fe Y\u0131lmaz \u00b7 ") +
                                  pages::uiText("main_verify_certifying"));
    EXPECT_EQ(lines[0].tone, pages::Tone::red);
    EXPECT_EQ(lines[0].state, QString("imza bozuk"));
    EXPECT_EQ(lines[2].title, "3. " + pages::uiText("main_verify_document_timestamp"));
    EXPECT_EQ(lines[3].title, "4. " + pages::uiText("main_verify_signer_unnamed"));

    // A lone signer is named by the card's and the report's own rows.
    r.signatures.resize(1);
    EXPECT_TRUE(pages::signerLines(r).empty());
    EXPECT_EQ(pages::signerListView(r), nullptr);
}

}  // namespace
}  // namespace tavremul
