// One TCP connection to the console: connect with a deadline, send a line,
// and cut what arrives into CR LF lines.
// Owned by the caller; one thread.
#pragma once

#include <string>

class CConsoleLink {
 public:
  CConsoleLink() = default;
  ~CConsoleLink();
  CConsoleLink(const CConsoleLink&) = delete;
  CConsoleLink& operator=(const CConsoleLink&) = delete;

  // false with `*error` set when no connection came up within `timeout_ms`.
  bool Connect(const std::string& host, int port, int timeout_ms, std::string* error);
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
  int fd_ = -1;
  std::string input_;  // bytes after the last whole line
};
