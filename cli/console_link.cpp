/*
 * Carries CR LF lines over one socket, which Connect opens and StartTls may then wrap in TLS
 * before any line is sent. Sending and reading each have a TLS path and a plain path, chosen by
 * whether ssl_ is set. Received bytes collect in input_, where ReadAvailable appends and TakeLine
 * cuts from the front; ReadLine drives both until a line is whole or its deadline passes. The
 * plain socket is blocking and the TLS one is not, and both paths depend on that.
 */
#include "cli/console_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tls/tls_context.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as no limit; once the deadline has
// passed, the 0 makes poll() return at once.
int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One non-blocking connect to `ai`, waited for until `deadline`; the socket
// or -1 with `*error` set.
int ConnectOne(const addrinfo* ai, Clock::time_point deadline, std::string* error) {
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  // A non-blocking connect normally reports EINPROGRESS and finishes later, which poll() shows as
  // the socket becoming writable.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, MillisLeft(deadline));
    if (rc == 0) {
      *error = "timed out";
      close(fd);
      return -1;
    }
    // Writable only means the attempt has ended; SO_ERROR tells how. Its value goes into errno so
    // that the failure branch below can describe both immediate and delayed errors.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    errno = so_error;
    rc = so_error == 0 ? 0 : -1;
  }
  if (rc != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  // Back to blocking mode: the plain path of SendLine treats EAGAIN as a lost connection, so
  // send() has to wait for buffer space.
  fcntl(fd, F_SETFL, flags);
  return fd;
}

}  // namespace

// SSL_set_fd leaves the descriptor for its user to close, so it is closed here after the TLS
// objects are gone.
CConsoleLink::~CConsoleLink() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (tls_ctx_ != nullptr) SSL_CTX_free(tls_ctx_);
  if (fd_ >= 0) close(fd_);
}

// Error and hang-up events count as ready too; the SSL call that follows then reports the failure.
// A timeout_ms of -1 waits without limit.
bool CConsoleLink::WaitTls(int want, int timeout_ms) {
  pollfd p{fd_, static_cast<short>(want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool CConsoleLink::StartTls(const std::string& host, const std::string& ca, const std::string& cert,
                            const std::string& key, int timeout_ms, std::string* error) {
  if (!ca.empty()) {
    tls::ContextPtr ctx = tls::ClientContext(ca, error);
    if (!ctx) return false;
    // The raw member takes over ownership, and the destructor frees it, also when a later step
    // fails.
    tls_ctx_ = ctx.release();
  } else {
    tls_ctx_ = SSL_CTX_new(TLS_client_method());
    if (tls_ctx_ == nullptr || SSL_CTX_set_min_proto_version(tls_ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(tls_ctx_) != 1) {
      *error = "could not set up TLS: " + tls::LastError();
      return false;
    }
    // Without this a client completes the handshake even if the server's certificate does not
    // verify.
    SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER, nullptr);
  }
  // With an empty key, the one PEM file has to hold both the certificate and its private key.
  if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(tls_ctx_, cert.c_str()) != 1 ||
                        SSL_CTX_use_PrivateKey_file(tls_ctx_, (key.empty() ? cert : key).c_str(),
                                                    SSL_FILETYPE_PEM) != 1)) {
    *error = "could not load the client certificate: " + tls::LastError();
    return false;
  }
  ssl_ = SSL_new(tls_ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || !tls::VerifyPeerName(ssl_, host.c_str())) {
    *error = "could not set up TLS: " + tls::LastError();
    return false;
  }
  // Lets SSL_connect return with a want instead of blocking past the deadline. The socket stays
  // this way, so SendLine and ReadAvailable handle wants as well.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return true;
    const int want = SSL_get_error(ssl_, rc);
    if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) {
      // A rejected certificate surfaces as a general handshake failure; the verify result gives
      // the specific reason.
      const long verify = SSL_get_verify_result(ssl_);
      *error = verify != X509_V_OK ? std::string("TLS: ") + X509_verify_cert_error_string(verify)
                                   : "TLS handshake failed: " + tls::LastError();
      return false;
    }
    if (!WaitTls(want, MillisLeft(deadline))) {
      *error = "TLS handshake timed out";
      return false;
    }
  }
}

bool CConsoleLink::Connect(const std::string& host, int port, int timeout_ms, std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = gai_strerror(rc);
    return false;
  }
  // Addresses are tried in the order found and share one deadline, so a slow first one leaves less
  // time for the next. *error holds the last failure and may be filled even when a later address
  // succeeds, so only the return value counts.
  for (const addrinfo* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
    fd_ = ConnectOne(ai, deadline, error);
  }
  freeaddrinfo(found);
  return fd_ >= 0;
}

bool CConsoleLink::SendLine(const std::string& line) {
  const std::string bytes = line + "\r\n";
  if (ssl_ != nullptr) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int want = SSL_get_error(ssl_, n);
      // TLS may need to read before it can write. The retry passes the same pointer and length, as
      // OpenSSL requires, because done has not moved.
      if ((want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) || !WaitTls(want, -1)) {
        return false;
      }
    }
    return true;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return rather than a SIGPIPE
    // that would end the process.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// With "OK\r\nEV" in input_, gives "OK" and keeps "EV" for the next read to complete. Without a
// whole line, *line is untouched.
bool CConsoleLink::TakeLine(std::string* line) {
  const size_t end = input_.find("\r\n");
  if (end == std::string::npos) return false;
  line->assign(input_, 0, end);
  input_.erase(0, end + 2);
  return true;
}

bool CConsoleLink::ReadAvailable() {
  char buffer[65536];
  // Until the TLS layer needs the socket again: nothing decrypted stays
  // behind where poll() cannot see it.
  while (ssl_ != nullptr) {
    const int n = SSL_read(ssl_, buffer, sizeof(buffer));
    if (n > 0) {
      input_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    const int want = SSL_get_error(ssl_, n);
    return want == SSL_ERROR_WANT_READ || want == SSL_ERROR_WANT_WRITE;
  }
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      input_.append(buffer, static_cast<size_t>(n));
      // A short read means the socket was drained for now; a full buffer may have left more
      // behind, so the loop goes on.
      if (static_cast<size_t>(n) < sizeof(buffer)) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Looks in input_ before polling, so a line that came along with an earlier one is returned
// without waiting.
bool CConsoleLink::ReadLine(std::string* line, int timeout_ms, bool* timed_out) {
  *timed_out = false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!TakeLine(line)) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = poll(&p, 1, MillisLeft(deadline));
    // The next round computes the time left anew, so signals do not extend the deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      *timed_out = true;
      return false;
    }
    if (rc < 0) return false;
    // A server that closes may have sent its last lines first.
    const bool open = ReadAvailable();
    if (TakeLine(line)) return true;
    if (!open) return false;
  }
  return true;
}
