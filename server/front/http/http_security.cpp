#include "server/front/http/http_security.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/whole_file.h"
#include "server/server_config.h"
#include "tls/tls_context.h"

namespace {

// One WARN line when others than the owner and the group may read `path`:
// a key or a token is as good as a password.
void WarnIfOthersRead(const char* key, const std::string& path) {
  if (tls::ReadableByOthers(path)) {
    LOG_WARN("CHttpFront::Start", "[http] ", key, " ", path,
             " is readable by others: chmod o-r it (see docs/security.md)");
  }
}

// The TLS library names a file by its bare key ("could not load tls_cert
// ..."); this port's lines put the section in front of it ("could not load
// [http] tls_cert ...").
std::string WithSection(const std::string& error) {
  static const char kSetup[] = "could not set up TLS";
  if (error.compare(0, sizeof(kSetup) - 1, kSetup) == 0) return error;
  const size_t at = error.find("tls_");
  if (at == std::string::npos) return error;
  return error.substr(0, at) + "[http] " + error.substr(at);
}

// RFC 6750's b64token characters, the only ones a token may hold.
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

}  // namespace

bool CHttpSecurity::Setup(const ServerConfig& config) {
  if (!config.http_token_file.empty() && !ReadToken(config.http_token_file)) return false;
  if (!SetupTls(config)) return false;
  protected_ = !has_token_ && !IsLoopback(config.http_addr);
  if (protected_) {
    LOG_WARN("CHttpFront::Start", "http port bound to ", config.http_addr,
             " beyond loopback without [http] token_file: every request is answered 403 "
             "(protected mode), see docs/security.md");
  }
  return true;
}

bool CHttpSecurity::ReadToken(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    LOG_ERROR("CHttpFront::Start", "could not read [http] token_file ", path, ": ",
              std::strerror(errno));
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  bool valid = text.size() >= 16;
  for (char c : text) valid = valid && TokenChar(c);
  if (!valid) {
    // The text itself is never shown.
    LOG_ERROR("CHttpFront::Start", "[http] token_file ", path,
              " does not hold a token: one line of at least 16 of the characters A-Z a-z 0-9 "
              "-._~+/=");
    OPENSSL_cleanse(&text[0], text.size());
    return false;
  }
  token_digest_ = DigestOf(text.data(), text.size());
  OPENSSL_cleanse(&text[0], text.size());
  has_token_ = true;
  WarnIfOthersRead("token_file", path);
  return true;
}

bool CHttpSecurity::SetupTls(const ServerConfig& config) {
  const std::string& cert = config.http_tls_cert;
  const std::string& key = config.http_tls_key;
  const std::string& ca = config.http_tls_client_ca;
  if (cert.empty() && key.empty()) {
    if (ca.empty()) return true;
    LOG_ERROR("CHttpFront::Start", "[http] tls_client_ca needs tls_cert and tls_key");
    return false;
  }
  if (cert.empty() || key.empty()) {
    LOG_ERROR("CHttpFront::Start", "[http] tls_cert and tls_key go together: both or neither");
    return false;
  }
  std::string error;
  tls_ = tls::ServerContext(cert, key, ca, &error);
  // The key is loaded before the client CA: a key others may read is worth
  // its WARN line even when the CA then fails.
  if (tls_ || error.rfind("could not load tls_client_ca", 0) == 0) {
    WarnIfOthersRead("tls_key", key);
  }
  if (!tls_) {
    LOG_ERROR("CHttpFront::Start", WithSection(error));
    return false;
  }
  return true;
}

CHttpSecurity::Verdict CHttpSecurity::Check(const char* authorization,
                                            const char* query_token) const {
  if (protected_) return Verdict::kProtected;
  if (!has_token_) return Verdict::kAllow;
  const char* token = nullptr;
  static const char kScheme[] = "Bearer ";
  if (authorization != nullptr) {
    // The scheme's name is case-insensitive.
    if (strncasecmp(authorization, kScheme, sizeof(kScheme) - 1) != 0) {
      return Verdict::kUnauthorized;
    }
    token = authorization + sizeof(kScheme) - 1;
    while (*token == ' ') ++token;
  } else {
    token = query_token;
  }
  if (token == nullptr) return Verdict::kUnauthorized;
  // Digests of equal size, compared in constant time: neither the token's
  // bytes nor its length show in the time taken.
  const Digest given = DigestOf(token, std::strlen(token));
  return CRYPTO_memcmp(given.data(), token_digest_.data(), given.size()) == 0
             ? Verdict::kAllow
             : Verdict::kUnauthorized;
}

bool CHttpSecurity::IsLoopback(const std::string& addr) {
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

CHttpSecurity::Digest CHttpSecurity::DigestOf(const char* data, size_t size) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}
