#pragma once

// Shared pieces of the XML signature tests: a signer identity over a software key of the test
// PKI (RSA PKCS #1 v1.5, or ECDSA returning DER as software libraries do), the xmlsec1 check,
// a small libxml2 reader for looking into the output, and zip and OpenDocument packages written
// by Python's zipfile (an independent writer) to sign.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestSupport.h"
#include "signature/SignerIdentity.h"

namespace tavremul::test {

// The Id attribute xmlsec1 must know to follow references to XAdES signed properties.
inline const std::vector<std::string> xadesIds = {
    "--id-attr:Id", "http://uri.etsi.org/01903/v1.3.2#:SignedProperties"};

// One key kind of a parameterised signer test.
struct KeyCase {
    const char* name;
    bool isEC;
};

// Signs SHA-256 digests with the private key of a test PKI identity.
inline SignerIdentity softwareIdentity(const TestPki::Identity& id, bool isEC) {
    std::FILE* f = std::fopen(id.keyPem.c_str(), "r");
    if (!f) throw std::runtime_error("cannot open test key");
    std::shared_ptr<EVP_PKEY> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(f);
    if (!key) throw std::runtime_error("cannot read test key");
    SignerIdentity identity;
    identity.certificateDER = id.der;
    identity.isEC = isEC;
    identity.ownerName = "Test Signer";
    identity.signHash = [key](ByteView hash) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
            throw std::runtime_error("sign init");
        if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            throw std::runtime_error("padding");
        std::size_t length = 0;
        if (EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()) != 1)
            throw std::runtime_error("sign size");
        Bytes signature(length);
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, hash.data(), hash.size()) != 1)
            throw std::runtime_error("sign");
        signature.resize(length);
        return signature;
    };
    return identity;
}

// xmlsec1 --verify against the test root, with extra arguments placed before the file. Relative
// reference URIs are opened from `workdir` when one is given.
inline ProcessResult xmlsecVerify(const std::filesystem::path& file,
                                  const std::vector<std::string>& extra = {},
                                  const std::filesystem::path& trusted = {},
                                  const std::filesystem::path& workdir = {}) {
    std::vector<std::string> argv;
    if (!workdir.empty()) argv = {"env", "-C", workdir.string()};
    for (const std::string& a :
         {std::string("xmlsec1"), std::string("--verify"), std::string("--trusted-pem"),
          (trusted.empty() ? TestPki::shared().rootPem : trusted).string()})
        argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    return run(argv);
}

// Independent helpers (OpenSSL, not the code under test).
inline std::string opensslBase64(ByteView bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline Bytes opensslBase64Decode(const std::string& text) {
    Bytes out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64");
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

inline std::string opensslSha256Base64(ByteView bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return opensslBase64(ByteView(digest, length));
}

// The certificate's serial in decimal as openssl prints it in hexadecimal.
inline std::string opensslDecimalSerial(const std::filesystem::path& certPem) {
    std::string out = runOk({"openssl", "x509", "-noout", "-serial", "-in", certPem.string()}).out;
    std::string hex = out.substr(out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex.c_str());
    char* dec = BN_bn2dec(bn);
    std::string result = dec;
    OPENSSL_free(dec);
    BN_free(bn);
    return result;
}

// A parsed XML text with namespace-aware XPath queries (prefixes ds, xades, xd, odf).
class XmlDoc {
public:
    explicit XmlDoc(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "in.xml", nullptr,
                             XML_PARSE_NONET),
               xmlFreeDoc) {
        if (!doc_) throw std::runtime_error("XML does not parse");
    }

    std::vector<std::string> texts(const std::string& xpath) const {
        std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(
            xmlXPathNewContext(doc_.get()), xmlXPathFreeContext);
        xmlXPathRegisterNs(ctx.get(), BAD_CAST "ds", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
        xmlXPathRegisterNs(ctx.get(), BAD_CAST "xades",
                           BAD_CAST "http://uri.etsi.org/01903/v1.3.2#");
        xmlXPathRegisterNs(ctx.get(), BAD_CAST "odf",
                           BAD_CAST "urn:oasis:names:tc:opendocument:xmlns:digitalsignature:1.0");
        std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
            xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get()), xmlXPathFreeObject);
        std::vector<std::string> out;
        if (!result || !result->nodesetval) return out;
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
            out.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
            xmlFree(content);
        }
        return out;
    }

    // The text of the one node the query selects; fails the test when there is not exactly one.
    std::string text(const std::string& xpath) const {
        std::vector<std::string> all = texts(xpath);
        EXPECT_EQ(all.size(), 1u) << xpath;
        return all.empty() ? std::string() : all.front();
    }

private:
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
};

// A zip written by Python's zipfile: "name=content" items in file order, "mimetype" and folders
// stored, the rest deflated; with `reverseDirectory` the central directory lists the entries in
// the opposite order.
inline void makeZip(const std::filesystem::path& out, const std::vector<std::string>& items,
                    bool reverseDirectory = false) {
    static const char* script = R"(
import struct, sys, zipfile
out, reverse, items = sys.argv[1], sys.argv[2] == '1', sys.argv[3:]
with zipfile.ZipFile(out, 'w') as z:
    for item in items:
        name, _, content = item.partition('=')
        stored = name == 'mimetype' or name.endswith('/')
        z.writestr(zipfile.ZipInfo(name), content.encode(),
                   compress_type=zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)
if reverse:
    data = open(out, 'rb').read()
    end = data.rfind(b'PK\x05\x06')
    size, offset = struct.unpack('<II', data[end + 12:end + 20])
    directory, records, p = data[offset:offset + size], [], 0
    while p < len(directory):
        n, e, c = struct.unpack('<HHH', directory[p + 28:p + 34])
        records.append(directory[p:p + 46 + n + e + c])
        p += 46 + n + e + c
    open(out, 'wb').write(data[:offset] + b''.join(reversed(records)) + data[offset + size:])
)";
    std::vector<std::string> argv = {python(), "-c", script, out.string(),
                                     reverseDirectory ? "1" : "0"};
    argv.insert(argv.end(), items.begin(), items.end());
    runOk(argv);
}

// A small OpenDocument text package (mimetype, content.xml with `body` as its text, manifest),
// written by Python's zipfile.
inline void makeOdt(const std::filesystem::path& out, const std::string& body = {}) {
    const std::string content =
        "content.xml=<?xml version=\"1.0\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "office:version=\"1.2\"><office:body>" +
        body + "</office:body></office:document-content>";
    makeZip(out, {"mimetype=application/vnd.oasis.opendocument.text", content,
                  "META-INF/manifest.xml=<?xml version=\"1.0\"?><manifest:manifest "
                  "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
                  "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
                  "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
                  "<manifest:file-entry manifest:full-path=\"content.xml\" "
                  "manifest:media-type=\"text/xml\"/></manifest:manifest>"});
}

// Replaces the first occurrence of `from` (which must occur).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace tavremul::test
