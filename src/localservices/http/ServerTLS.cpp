#include "localservices/http/ServerTLS.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string_view>

#include "foundation/Owned.h"

namespace tavremul {

namespace {

int refusePassphrase(char*, int, int, void*) {
    return 0;
}

bool isPEM(const Bytes& bytes) {
    static constexpr std::string_view marker = "-----BEGIN";
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find(marker) != std::string_view::npos;
}

bool loadIdentity(SSL_CTX* ctx, const Bytes& chain, const Bytes& key) {
    if (chain.empty() || key.empty()) return false;
    bool ok = false;
    Owned<BIO> bio(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())));
    if (!bio) return false;
    // SSL_CTX_use_certificate takes a reference of its own; add0 takes over the issuer.
    if (isPEM(chain)) {
        const Owned<X509> leaf(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
        ok = leaf && SSL_CTX_use_certificate(ctx, leaf.get()) == 1;
        while (ok) {
            Owned<X509> issuer(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
            if (!issuer) break;
            if (SSL_CTX_add0_chain_cert(ctx, issuer.get()) == 1) {
                (void)issuer.release();
            } else {
                ok = false;
            }
        }
    } else {
        const unsigned char* p = chain.data();
        const Owned<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(chain.size())));
        ok = leaf && SSL_CTX_use_certificate(ctx, leaf.get()) == 1;
    }
    if (!ok) return false;

    bio.reset(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!bio) return false;
    const Owned<EVP_PKEY> pkey(
        isPEM(key) ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr)
                   : d2i_PrivateKey_bio(bio.get(), nullptr));
    ok = pkey && SSL_CTX_use_PrivateKey(ctx, pkey.get()) == 1;
    return ok && SSL_CTX_check_private_key(ctx) == 1;
}

constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

}  // namespace

Owned<SSL_CTX> makeServerTLSContext(const LocalHTTPServer::TLSOptions& tls) {
    Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
    if (!context) return nullptr;
    SSL_CTX* ctx = context.get();
    // Decrypted bytes may hold a PIN: OpenSSL overwrites its plaintext buffers before freeing
    // them, and gives idle buffers back so that many connections cost little.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    bool ok = tls.configure ? tls.configure(ctx)
                            : loadIdentity(ctx, tls.certificateChain, tls.privateKey);
    // Whatever the identity callback did, TLS 1.2 offers only AEAD suites with forward secrecy
    // (TLS 1.3 has nothing else): no CBC with SHA-1 MACs, nothing without ephemeral keys.
    ok = ok && SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) == 1;
    // Nor is anything below TLS 1.2 spoken.
    int minimum = std::max(tls.minimumVersion, TLS1_2_VERSION);
    long current = SSL_CTX_get_min_proto_version(ctx);
    if (current == 0 || current < minimum) {
        ok = ok && SSL_CTX_set_min_proto_version(ctx, minimum) == 1;
    }
    ok = ok && SSL_CTX_check_private_key(ctx) == 1;
    ERR_clear_error();
    if (!ok) return nullptr;
    return context;
}

}  // namespace tavremul
