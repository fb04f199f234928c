// One TCP connection to the console, in the clear or over TLS: connect with
// a deadline, send a line, and cut what arrives into CR LF lines.
// Owned by the caller; one thread.
#pragma once

#include <openssl/ssl.h>

#include <string>

class CConsoleLink {
 public:
  CConsoleLink() = default;
  ~CConsoleLink();
  CConsoleLink(const CConsoleLink&) = delete;
  CConsoleLink& operator=(const CConsoleLink&) = delete;

  // false with `*error` set when no connection came up within `timeout_ms`.
  bool Connect(const std::string& host, int port, int timeout_ms, std::string* error);
  // Turns the connection into TLS (1.2 or later) before anything is sent:
  // the server's certificate must chain to `ca` (empty: the system's CAs)
  // and name `host`; `cert` and `key`, when given, are shown to a server
  // that asks for a client certificate. False with `*error` set when the
  // handshake failed or did not end within `timeout_ms`.
  bool StartTls(const std::string& host, const std::string& ca, const std::string& cert,
                const std::string& key, int timeout_ms, std::string* error);
  // Sends `line` and CR LF whole; false when the connection failed.
  bool SendLine(const std::string& line);
  // A whole line that has arrived already (without its CR LF), if any.
  bool TakeLine(std::string* line);
  // Reads what the socket has now; false when the server closed or the
  // connection failed. Call when poll() reports the socket readable.
  bool ReadAvailable();
  // Waits up to `timeout_ms` for the next whole line; false on a close or
  // the deadline (`*timed_out` tells which).
  bool ReadLine(std::string* line, int timeout_ms, bool* timed_out);
  int fd() const { return fd_; }

 private:
  // Waits until the TLS layer can go on after it asked for `want`.
  bool WaitTls(int want, int timeout_ms);

  int fd_ = -1;
  SSL_CTX* tls_ctx_ = nullptr;
  // Set: every byte goes through it; the socket is then non-blocking.
  SSL* ssl_ = nullptr;
  std::string input_;  // bytes after the last whole line
};
