/*
 * Answers two separate questions about a timestamp token: imprint() walks the DER structure down
 * to the stamped hash, and signedByTimestampAuthority() lets OpenSSL check the CMS signature.
 * Neither covers the other, so a caller that relies on a token needs both, plus its own comparison
 * of the hash. The first reports bad input by throwing, the second by returning false.
 */
#include "signature/TimestampToken.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/DER.h"
#include "foundation/Oids.h"
#include "foundation/Owned.h"

namespace tavremul::TimestampToken {

namespace {

std::vector<DER::Node> timestampTokenSplit(const DER::Node& node) {
    return DER::parseAll(node.content);
}

}  // namespace

Imprint imprint(ByteView token) {
    const auto outer = timestampTokenSplit(DER::parse(token));
    if (outer.size() < 2) throw DER::DERError();
    const auto explicitContent = timestampTokenSplit(outer[1]);
    if (explicitContent.empty()) throw DER::DERError();
    const auto signedData = timestampTokenSplit(explicitContent[0]);
    std::optional<std::vector<DER::Node>> encap;
    // The encapsulated content is searched for by its type identifier, not by position. Children
    // that are no SEQUENCE, or do not parse, are passed over.
    for (const auto& child : signedData) {
        if (child.tag != 0x30) continue;
        std::vector<DER::Node> parts;
        try {
            parts = timestampTokenSplit(child);
        } catch (const DER::DERError&) {
            continue;
        }
        if (!parts.empty() && parts[0].tag == 0x06 && parts[0].oidString() == Oid::tstInfo) {
            encap = std::move(parts);
            break;
        }
    }
    if (!encap || encap->size() < 2) throw DER::DERError();
    const auto wrapped = timestampTokenSplit((*encap)[1]);
    if (wrapped.empty()) throw DER::DERError();
    // The OCTET STRING holds a complete DER encoding of its own, hence the second parse. The
    // imprint is the third field of TSTInfo, after version and policy.
    const auto tstInfo = timestampTokenSplit(DER::parse(wrapped[0].content));
    if (tstInfo.size() < 3) throw DER::DERError();
    const auto messageImprint = timestampTokenSplit(tstInfo[2]);
    if (messageImprint.size() < 2) throw DER::DERError();
    const auto algorithm = timestampTokenSplit(messageImprint[0]);
    if (algorithm.empty()) throw DER::DERError();
    // An unreadable algorithm identifier becomes empty text and does not throw, so callers that
    // care about the algorithm must check it.
    return {algorithm[0].oidString().value_or(""), messageImprint[1].content};
}

bool signedByTimestampAuthority(ByteView token) noexcept {
    if (token.size() > static_cast<std::size_t>(INT_MAX)) return false;
    // The BIO reads straight from the caller's memory without copying it, and its length is an
    // int, which is why larger tokens are turned away above.
    const Owned<BIO> in(BIO_new_mem_buf(token.data(), static_cast<int>(token.size())));
    if (!in) return false;
    const Owned<CMS_ContentInfo> cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return false;
    if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_id_smime_ct_TSTInfo) return false;
    const Owned<BIO> out(BIO_new(BIO_s_null()));
    // The content is written to a null BIO because only the verdict matters. CMS_BINARY keeps
    // OpenSSL from converting line ends, which would alter the signed bytes.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        return false;
    }
    // The signers are known only after a successful CMS_verify, so this must stay below it. The
    // certificates still belong to cms.
    const BorrowedX509Stack signers(CMS_get0_signers(cms.get()));
    const int count = signers ? sk_X509_num(signers.get()) : 0;
    bool ok = count == 1;
    for (int i = 0; ok && i < count; ++i) {
        X509* signer = sk_X509_value(signers.get(), i);
        // The flag is tested first because OpenSSL reports every usage bit as set when the
        // extension is absent.
        ok = (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
             (X509_get_extended_key_usage(signer) & XKU_TIMESTAMP);
    }
    return ok;
}

}  // namespace tavremul::TimestampToken
