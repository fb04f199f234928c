// Who may use the HTTP port: TLS on it ([http] tls_cert, tls_key and
// tls_client_ca), the bearer token every request carries ([http]
// token_file), and the protected mode of a port bound beyond loopback
// without a token, which answers every request 403. Set up once at the
// start from the configuration; the files are read then, never again.
// Ownership: owned by the HTTP front; owns the TLS context and a digest of
// the token (never the token itself past the start).
// Thread: the main thread only.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <string>

#include "tls/tls_context.h"

struct ServerConfig;

class CHttpSecurity {
 public:
  enum class Verdict { kAllow, kUnauthorized, kProtected };

  // Reads the files the configuration names; false, after an ERROR line,
  // when one cannot be used (the start fails). WARN lines for a key or token
  // file that others may read and for the protected mode.
  bool Setup(const ServerConfig& config);

  // The TLS context for new connections; null: plain HTTP.
  SSL_CTX* tls() const { return tls_.get(); }
  bool protected_mode() const { return protected_; }
  bool has_token() const { return has_token_; }

  // Whether a request may be served: `authorization` is its Authorization
  // header (null: none), `query_token` its access_token parameter where the
  // path takes one (null: none). The comparison takes the same time
  // whatever the token sent.
  Verdict Check(const char* authorization, const char* query_token) const;

  // Whether `addr` (numeric) is a loopback address: 127.0.0.0/8, ::1, and
  // IPv4 loopback written as IPv6.
  static bool IsLoopback(const std::string& addr);

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest DigestOf(const char* data, size_t size);
  bool SetupTls(const ServerConfig& config);
  bool ReadToken(const std::string& path);

  tls::ContextPtr tls_;
  Digest token_digest_{};
  bool has_token_ = false;
  bool protected_ = false;
};
