#include "signature/TimestampClient.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "signature/BlockingHttp.h"
#include "signature/SigningError.h"

namespace tavremul::TimestampClient {

namespace {

constexpr std::string_view sha256Oid = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view tstInfoOid = "1.2.840.113549.1.9.16.1.4";

std::mutex& urlLock() {
    static std::mutex m;
    return m;
}

std::optional<std::vector<std::string>>& replacedUrls() {
    static std::optional<std::vector<std::string>> urls;
    return urls;
}

std::vector<std::string> urlsFromEnvironment() {
    const char* env = std::getenv("TAVREMUL_TSA_URLS");
    if (!env) return defaultUrls();
    std::vector<std::string> list;
    std::string current;
    for (const char* p = env;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\t' || *p == '\n') {
            if (!current.empty()) list.push_back(current);
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return list;
}

std::vector<DER::Node> split(const DER::Node& node) {
    return DER::parseAll(node.content);
}

// The hashedMessage of the token's TSTInfo.
Bytes tstImprint(const DER::Node& token) {
    const auto outer = split(token);
    if (outer.size() < 2) throw DER::DERError();
    const auto explicitContent = split(outer[1]);
    if (explicitContent.empty()) throw DER::DERError();
    const auto signedData = split(explicitContent[0]);
    std::optional<std::vector<DER::Node>> encap;
    for (const auto& child : signedData) {
        if (child.tag != 0x30) continue;
        std::vector<DER::Node> parts;
        try {
            parts = split(child);
        } catch (const DER::DERError&) {
            continue;
        }
        if (!parts.empty() && parts[0].tag == 0x06 && parts[0].oidString() == tstInfoOid) {
            encap = std::move(parts);
            break;
        }
    }
    if (!encap || encap->size() < 2) throw DER::DERError();
    const auto wrapped = split((*encap)[1]);
    if (wrapped.empty()) throw DER::DERError();
    const auto tstInfo = split(DER::parse(wrapped[0].content));
    if (tstInfo.size() < 3) throw DER::DERError();
    const auto imprint = split(tstInfo[2]);
    if (imprint.size() < 2) throw DER::DERError();
    return imprint[1].content;
}

// The token's SignedData signature verifies with the certificate it carries, and that
// certificate is meant for timestamping.
bool signedByTimestampAuthority(ByteView token) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(token.data(), static_cast<int>(token.size())), BIO_free);
    if (!in) return false;
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_bio(in.get(), nullptr), CMS_ContentInfo_free);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return false;
    if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_id_smime_ct_TSTInfo) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_null()), BIO_free);
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        return false;
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    const int count = signers ? sk_X509_num(signers) : 0;
    bool ok = count == 1;
    for (int i = 0; ok && i < count; ++i) {
        X509* signer = sk_X509_value(signers, i);
        ok = (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
             (X509_get_extended_key_usage(signer) & XKU_TIMESTAMP);
    }
    sk_X509_free(signers);
    return ok;
}

}  // namespace

const std::vector<std::string>& defaultUrls() {
    static const std::vector<std::string> urls = {"http://timestamp.digicert.com",
                                                  "http://timestamp.sectigo.com"};
    return urls;
}

std::vector<std::string> urls() {
    std::scoped_lock guard(urlLock());
    if (!replacedUrls()) replacedUrls() = urlsFromEnvironment();
    return *replacedUrls();
}

void setUrls(std::optional<std::vector<std::string>> replacement) {
    std::scoped_lock guard(urlLock());
    replacedUrls() = std::move(replacement);
}

Bytes request(ByteView hash) {
    std::exception_ptr last =
        std::make_exception_ptr(SigningError::fromKey("core_tsa_reason_no_answer"));
    for (const auto& server : urls()) {
        try {
            return request(hash, server);
        } catch (...) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

Bytes request(ByteView hash, const std::string& server) {
    const Bytes query = DER::sequence({
        DER::integer(1),
        DER::sequence({DER::sequence({DER::oid(sha256Oid), DER::null()}), DER::tlv(0x04, hash)}),
        Bytes{0x01, 0x01, 0xFF},
    });
    HttpRequest http;
    http.url = server;
    http.method = "POST";
    http.headers = {{"Content-Type", "application/timestamp-query"}};
    http.body = query;
    http.timeout = std::chrono::seconds(10);
    http.maxBodyBytes = maxAnswerBytes;
    return tokenFromAnswer(SyncHTTP::send(http), hash);
}

Bytes tokenFromAnswer(ByteView body, ByteView hash) {
    const DER::Node answer = DER::parse(body);
    const auto children = split(answer);
    if (children.empty()) throw SigningError::fromKey("core_cms_tsa_refused", "?");
    const auto statusInfo = split(children[0]);
    if (statusInfo.empty()) throw DER::DERError();
    const auto status = statusInfo[0].tag == 0x02 ? statusInfo[0].intValue() : std::nullopt;
    if (!status) throw SigningError::fromKey("core_cms_tsa_refused", "?");
    const auto unsignedStatus = static_cast<std::uint64_t>(*status);
    if ((unsignedStatus == 0 || unsignedStatus == 1) && children.size() > 1) {
        const DER::Node& token = children[1];
        const Bytes imprint = tstImprint(token);
        if (imprint.size() != hash.size() ||
            !std::equal(imprint.begin(), imprint.end(), hash.begin())) {
            throw SigningError::fromKey("core_cms_tsa_refused", "imprint");
        }
        // A token whose signature does not hold, or that is not signed for timestamping, proves
        // nothing about the time.
        if (!signedByTimestampAuthority(token.raw)) {
            throw SigningError::fromKey("core_cms_tsa_refused", "signature");
        }
        return token.raw;
    }
    throw SigningError::fromKey("core_cms_tsa_refused", std::to_string(unsignedStatus));
}

std::string reason(const std::exception& failure) {
    if (const auto* transport = dynamic_cast<const HttpTransportError*>(&failure)) {
        return localizedFormat(transport->isOffline() ? "core_tsa_reason_offline"
                                                      : "core_tsa_reason_no_answer");
    }
    if (dynamic_cast<const SigningError*>(&failure) ||
        dynamic_cast<const DER::DERError*>(&failure)) {
        return localizedFormat("core_tsa_reason_refused");
    }
    return localizedFormat("core_tsa_reason_no_answer");
}

std::string reason(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return reason(e);
    } catch (...) {
    }
    return localizedFormat("core_tsa_reason_no_answer");
}

}  // namespace tavremul::TimestampClient
