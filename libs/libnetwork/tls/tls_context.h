// TLS contexts made from PEM files, for every port and link that speaks TLS:
// TLS 1.2 and later only, no renegotiation, no compression. The files are
// read once, when the context is made; a context never reads them again.
// Errors come back as text naming the file, so each caller logs them under
// its own key ([outer] tls_cert, [http] tls_key, --tls-cert ...).
// Ownership: the caller owns the context it gets; SSL objects made from it
// hold their own reference.
// Thread: any; a context is shared read-only once made.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "tools/unique_handle.h"

namespace tls {

using ContextPtr = UniqueHandle<SSL_CTX, SSL_CTX_free>;

// A server's context: its certificate chain and key (which must match);
// with `client_ca`, every client must show a certificate that CA signed.
// Null, with the reason in `error`, when a file cannot be used. The error
// texts name the keys as "tls_cert", "tls_key" and "tls_client_ca".
ContextPtr ServerContext(const std::string& cert, const std::string& key,
                         const std::string& client_ca, std::string* error);

// A client's context: the peer's certificate must be signed by `ca` (named
// "tls_ca" in errors), and must name the host or address connected to
// (see VerifyPeerName).
ContextPtr ClientContext(const std::string& ca, std::string* error);

// Has `ssl` (made from a ClientContext) check that the peer's certificate
// names `host`: a numeric address must be one of its IP addresses, a host
// name one of its DNS names (which is also sent as SNI). False when the
// name cannot be set.
bool VerifyPeerName(SSL* ssl, const char* host);

// Whether others than the owner and the group may read `path`: a key is as
// good as a password, and the caller warns once at the start.
bool ReadableByOthers(const std::string& path);

// OpenSSL's text for its last error; its queue is emptied. "unknown error"
// when there is none.
std::string LastError();

}  // namespace tls
