#pragma once

// Signed documents the change-check tests start from: a three-page document with a note and a
// filled text field in its form, certified at a level or not, signed by our own signing update
// or by poppler's pdfsig.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfModificationCheck.h"
#include "pdf/PdfView.h"

namespace tavremul::test {

// Three pages; the first carries a note and a filled text field, both in the form. `catalogExtra`
// and `widgetExtra` are more keys of the catalog and of the field, `more` objects from 14 on.
// `moreFields` are more entries of the form's /Fields.
inline Bytes formDocument(const std::string& catalogExtra, const std::string& widgetExtra,
                          bool xrefStream, const std::vector<std::string>& more = {},
                          const std::string& moreFields = "") {
    std::vector<std::string> objects = test::threePageObjects();
    objects[0] = "<</Type /Catalog /Pages 2 0 R /AcroForm 11 0 R" + catalogExtra + ">>";
    objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [12 0 R 13 0 R]>>";
    objects.push_back("<</Fields [13 0 R" + moreFields + "] /DA (/Helv 0 Tf 0 g)>>");          // 11
    objects.push_back("<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (Not)>>");  // 12
    objects.push_back("<</Type /Annot /Subtype /Widget /FT /Tx /T (Ad) /V (Ayse)" + widgetExtra +
                      " /Rect [100 100 200 120] /P 3 0 R>>");  // 13
    objects.insert(objects.end(), more.begin(), more.end());
    return makePdf(objects, test::threePageTrailer(), xrefStream);
}

inline Bytes unsignedDocument(bool xrefStream) {
    return formDocument("", "", xrefStream);
}

// Our signature with a visible stamp on the last page; the check reads structure only, so the
// CMS is a stand-in.
inline Bytes signedByUs(const Bytes& pdf, bool visible = true) {
    PdfIncremental::Request request;
    request.appearance.visible = visible;
    request.signerName = "Ayse Yilmaz";
    request.signingTime = std::chrono::system_clock::from_time_t(1765886400);
    if (visible) request.stampContent = pdfBytes("0 0 1 rg 0 0 268 74 re f\n");
    return PdfIncremental::prepare(pdf, request).filled(Bytes(600, 0x30));
}

// pdfsig adding a signature of its own, in a new field, as the test PKI's RSA signer.
inline Bytes signedByPdfsig(const Bytes& pdf) {
    static const test::TempDir* const dir = [] {
        auto* d = new test::TempDir;
        test::makeNssDatabase(d->path() / "nssdb", d->path(),
                              {{"signer", &test::TestPki::shared().rsaSigner}});
        return d;
    }();
    test::TempDir work;
    test::writeFile(work.path() / "in.pdf", ByteView(pdf));
    test::pdfsigSign(dir->path() / "nssdb", "signer", work.path() / "in.pdf",
                     work.path() / "out.pdf");
    return test::readFile(work.path() / "out.pdf");
}

// The first document, certified at `level` (0: not certified) by a signature dictionary the
// catalog's /Perms names and the form's field "Sertifika" holds, and asking viewers to show its
// title.
inline Bytes certifiedDocument(int level) {
    std::vector<std::string> more = {
        "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /Reference "
        "[<</Type /SigRef /TransformMethod /DocMDP /TransformParams <</Type /TransformParams /P " +
        std::to_string(level) + " /V /1.2>>>>]>>"};                      // 14
    if (level) more.push_back("<</FT /Sig /T (Sertifika) /V 14 0 R>>");  // 15
    return formDocument(" /ViewerPreferences <</DisplayDocTitle true>>" +
                            std::string(level ? " /Perms <</DocMDP 14 0 R>>" : ""),
                        " /F 4", false, more, level ? " 15 0 R" : "");
}

// The level the signed revision's certification grants with its signature taken as verified:
// these tests judge structure, not signature values.
inline std::optional<int> claimedCertification(const PdfView& view) {
    PdfModificationCheck::Later later;
    for (const PdfView::DocMdp& claim : view.docMdp)
        if (claim.signature) later.verified.insert(*claim.signature);
    return PdfModificationCheck::certificationOf(view, later).level;
}

}  // namespace tavremul::test
