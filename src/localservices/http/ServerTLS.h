#pragma once

// The TLS side of a loopback server: its OpenSSL context from the identity it is given.

#include <openssl/ssl.h>

#include "foundation/Owned.h"
#include "localservices/http/LocalHTTPServer.h"

namespace tavremul {

// A server context speaking TLS 1.2 or later, without compression, renegotiation or a session
// cache, whose plaintext buffers are cleansed; its identity from `tls.configure` or else from
// the PEM or DER chain and key. Null when the identity does not load or the key does not match.
Owned<SSL_CTX> makeServerTLSContext(const LocalHTTPServer::TLSOptions& tls);

}  // namespace tavremul
