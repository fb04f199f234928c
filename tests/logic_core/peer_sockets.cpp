/*
 * Gives tests both ends of a loopback TCP connection. TestListener hands out non-blocking
 * descriptors, and a PeerConn owns one, gathers its incoming bytes in a buffer through Poll and
 * cuts frames from that buffer, so NextFrame sees only what an earlier Poll read. HttpServer runs
 * its own accept loop on a second thread, sharing the request log under a mutex and an atomic stop
 * flag with the test's thread.
 */
#include "tests/logic_core/peer_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "network/frame_codec.h"
#include "tests/support/loopback.h"

namespace {}  // namespace

int ConnectLoopback(int port) {
  // The kernel completes a loopback handshake by itself, before the server
  // accepts.
  const int fd = testing_support::ConnectLoopback(port);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

TestListener::TestListener() {
  fd_ = testing_support::ListenLoopback(&port_);
  if (fd_ < 0) std::abort();
}

TestListener::~TestListener() { close(fd_); }

int TestListener::Accept() { return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

PeerConn::~PeerConn() { Close(); }

// Drops leftover bytes and the end-of-stream mark too, so half a frame from the old connection
// can't run into the new one.
void PeerConn::Reset(int fd) {
  Close();
  fd_ = fd;
  closed_ = false;
  data_.clear();
}

void PeerConn::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close harmless; data_ and closed_ stay readable.
  fd_ = -1;
}

bool PeerConn::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // A full socket buffer gets up to one second to drain per wait; on false, part of the bytes
      // may already be sent.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

void PeerConn::Poll() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      data_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Zero means the peer ended its stream; a negative result, such as nothing waiting, leaves
    // closed_ as it was.
    if (n == 0) closed_ = true;
    return;
  }
}

bool PeerConn::NextFrame(int* msg_id, std::string* body) {
  return frame_codec::Cut(&data_, msg_id, body);
}

bool PeerConn::SendFrame(int msg_id, const std::string& body) {
  return Send(frame_codec::Encode(msg_id, body));
}

// Run starts here, so thread_ must stay the last member declared: the listener, flag, mutex and
// log are then already built.
HttpServer::HttpServer() : thread_(&HttpServer::Run, this) {}

HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> HttpServer::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void HttpServer::Run() {
  while (!stop_) {
    const int fd = listener_.Accept();
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Serve(fd);
  }
}

void HttpServer::Serve(int fd) {
  PeerConn conn(fd);  // closes the descriptor on every way out
  // Header, then as many body bytes as Content-Length says; bounded.
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t wanted = std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && wanted == std::string::npos) {
      const size_t at = request.find("Content-Length: ");
      const size_t body_len = at != std::string::npos && at < end
                                  ? std::strtoul(request.c_str() + at + 16, nullptr, 10)
                                  : 0;
      // For "POST /echo HTTP/1.1", "Content-Length: 5" and body "hello", end is 38, so wanted is
      // 38 + 4 + 5 = 47.
      wanted = end + 4 + body_len;
    }
    if (wanted != std::string::npos && request.size() >= wanted) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  {
    // Logged before the reply goes out, so a client that has its answer will find its request in
    // requests().
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
  }
  std::string status = "404 Not Found";
  std::string body = "gone";
  if (request.rfind("GET /ok ", 0) == 0) {
    status = "200 OK";
    body = kOkBody;
  } else if (request.rfind("POST /echo ", 0) == 0) {
    status = "200 OK";
    body = request.substr(request.find("\r\n\r\n") + 4);
  }
  const std::string reply = "HTTP/1.1 " + status +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  conn.Send(reply);
}
