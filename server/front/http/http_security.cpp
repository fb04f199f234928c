#include "server/front/http/http_security.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/whole_file.h"
#include "server/server_config.h"

namespace {

// What OpenSSL said last, for an ERROR line; its queue is emptied.
std::string TlsError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// One WARN line when others than the owner and the group may read `path`:
// a key or a token is as good as a password.
void WarnIfOthersRead(const char* key, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
    LOG_WARN("CHttpFront::Start", "[http] ", key, " ", path,
             " is readable by others: chmod o-r it (see docs/security.md)");
  }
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
  ERR_clear_error();
  tls_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = tls_.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    LOG_ERROR("CHttpFront::Start", "could not set up TLS: ", TlsError());
    return false;
  }
  // Renegotiation is a way to make the server work for nothing; nobody
  // needs it for a read-only port.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    LOG_ERROR("CHttpFront::Start", "could not load [http] tls_cert ", cert, ": ", TlsError());
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    LOG_ERROR("CHttpFront::Start", "could not load [http] tls_key ", key, ": ", TlsError());
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    LOG_ERROR("CHttpFront::Start", "[http] tls_key ", key, " does not match tls_cert ", cert, ": ",
              TlsError());
    return false;
  }
  WarnIfOthersRead("tls_key", key);
  if (!ca.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      LOG_ERROR("CHttpFront::Start", "could not load [http] tls_client_ca ", ca, ": ", TlsError());
      return false;
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumed sessions must belong to this server's verified clients.
    static const unsigned char kSessionContext[] = "workshop-http";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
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
