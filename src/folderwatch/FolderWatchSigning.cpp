/*
 * Turns a source file into a Plan: the extension picks the format, the session PIN gives a card
 * identity, and the returned callback hands both to DocumentSigning::sign when it is run later.
 * The identity is built while the plan is made, so an exception from it leaves signingPlan before
 * any signing starts.
 */
#include "folderwatch/FolderWatchSigning.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "foundation/Utf8.h"
#include "foundation/Wipe.h"
#include "secrets/PinSession.h"
#include "signature/SignerIdentity.h"
#include "signing/DocumentSigning.h"

namespace tavremul::FolderWatch {

SignatureFormat formatFor(const std::filesystem::path& source) {
    std::string ext = utf8::asciiLower(source.extension().string());
    // extension() keeps its dot, so "A.PDF" gives ".pdf" and then "pdf". A name without an
    // extension stays empty, matches nothing below and is signed detached.
    if (!ext.empty()) ext.erase(0, 1);
    static const std::array<const char*, 9> odf{"odt", "ods", "odp", "odg", "odf",
                                                "ott", "ots", "otp", "otg"};
    if (ext == "pdf") return SignatureFormat::pdfEmbedded;
    if (std::find(odf.begin(), odf.end(), ext) != odf.end()) return SignatureFormat::odfEmbedded;
    return SignatureFormat::detached;
}

std::string sessionPin() {
    return PinSession::currentPin();
}

Plan signingPlan(const std::filesystem::path& source) {
    const SignatureFormat format = formatFor(source);
    WipedText pin;
    {
        std::string session = sessionPin();
        pin.text.swap(session);
        wipeString(session);
    }
    const SignerIdentity identity = SignerIdentity::card(pin.text);
    Plan plan;
    // Captured by value, because the callback runs after this function's locals are gone.
    plan.sign = [format, identity](const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
        DocumentSigning::sign(format, from, to, identity);
    };
    plan.outputName = DocumentSigning::targetPath(source, format).filename().string();
    plan.formatName = std::string(labelKey(format));
    plan.copyOriginal = format == SignatureFormat::detached;
    return plan;
}

}  // namespace tavremul::FolderWatch
