/*
 * Builds OpenSSL contexts for servers and clients and sets the name check on single connections.
 * Both builders start from one helper that applies the common limits, then load their PEM files; a
 * failed step returns null with text in `error`, and the half-built context is freed by its
 * handle. A client context checks only the certificate chain, so VerifyPeerName must run on each
 * SSL before its handshake.
 */
#include "tls/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace tls {

namespace {

// The settings every context shares.
ContextPtr NewContext(const SSL_METHOD* method, std::string* error) {
  // Stale entries on this thread's error queue would otherwise be reported as the cause, since
  // LastError takes the oldest.
  ERR_clear_error();
  ContextPtr ctx(SSL_CTX_new(method));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    *error = "could not set up TLS: " + LastError();
    return nullptr;
  }
  // Renegotiation lets a peer make the other side work for nothing, and
  // compression leaks the secrets it compresses; neither is needed.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return ctx;
}

}  // namespace

ContextPtr ServerContext(const std::string& cert, const std::string& key,
                         const std::string& client_ca, std::string* error) {
  ContextPtr ctx = NewContext(TLS_server_method(), error);
  if (!ctx) return nullptr;
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    *error = "could not load tls_cert " + cert + ": " + LastError();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "could not load tls_key " + key + ": " + LastError();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "tls_key " + key + " does not match tls_cert " + cert + ": " + LastError();
    return nullptr;
  }
  // Without a client CA the default verify mode stays, and clients are not asked for a
  // certificate.
  if (client_ca.empty()) return ctx;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(ctx.get(), client_ca.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    *error = "could not load tls_client_ca " + client_ca + ": " + LastError();
    return nullptr;
  }
  // The context takes ownership of `names` here, so only the failure path above frees it.
  SSL_CTX_set_client_CA_list(ctx.get(), names);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // A resumed session must have been a verified client's of this context.
  static const unsigned char kSessionContext[] = "workshop";
  // The length leaves out the terminating NUL: 9 - 1 = 8 bytes.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof(kSessionContext) - 1);
  return ctx;
}

ContextPtr ClientContext(const std::string& ca, std::string* error) {
  ContextPtr ctx = NewContext(TLS_client_method(), error);
  if (!ctx) return nullptr;
  if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
    *error = "could not load tls_ca " + ca + ": " + LastError();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

bool VerifyPeerName(SSL* ssl, const char* host) {
  // Sixteen bytes hold either address family; only the parse result matters.
  in6_addr any{};
  const bool numeric = inet_pton(AF_INET, host, &any) == 1 || inet_pton(AF_INET6, host, &any) == 1;
  if (numeric) {
    // No SNI is sent here, as it carries DNS names only.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  }
  return SSL_set1_host(ssl, host) == 1 && SSL_set_tlsext_host_name(ssl, host) == 1;
}

bool ReadableByOthers(const std::string& path) {
  struct stat info {};
  // Mode 0644 gives true, 0640 false; a failed stat also gives false.
  return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0;
}

std::string LastError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace tls
