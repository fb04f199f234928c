#include "tests/links/fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/loopback.h"

namespace links_test {

namespace {

void PutLittleEndian32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint32_t ReadLittleEndian32(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

std::string EncodeFrame(int msg_id, const std::string& body) {
  std::string frame;
  PutLittleEndian32(&frame, static_cast<uint32_t>(body.size() + 8));
  PutLittleEndian32(&frame, static_cast<uint32_t>(msg_id));
  return frame + body;
}

std::string Header(uint32_t length, int msg_id) {
  std::string frame;
  PutLittleEndian32(&frame, length);
  PutLittleEndian32(&frame, static_cast<uint32_t>(msg_id));
  return frame;
}

FakePeer::FakePeer() {
  listen_ = testing_support::ListenLoopback(&port_);
  if (listen_ < 0) std::abort();
}

FakePeer::~FakePeer() {
  Drop();
  if (listen_ >= 0) close(listen_);
}

void FakePeer::Poll() {
  for (;;) {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    Drop();
    conn_ = fd;
    ++accepts_;
  }
  ReadAvailable();
}

void FakePeer::ReadAvailable() {
  while (conn_ >= 0) {
    char buffer[65536];
    const ssize_t n = recv(conn_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      CutFrames();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Closed (or reset) by the server.
    close(conn_);
    conn_ = -1;
    pending_.clear();
    ++closes_;
  }
}

void FakePeer::CutFrames() {
  while (pending_.size() >= 8) {
    const uint32_t length = ReadLittleEndian32(pending_.data());
    if (length < 8 || pending_.size() < length) return;
    Frame frame;
    frame.id = static_cast<int>(ReadLittleEndian32(pending_.data() + 4));
    frame.bytes = pending_.substr(0, length);
    frame.body = frame.bytes.substr(8);
    frames_.push_back(std::move(frame));
    pending_.erase(0, length);
  }
}

int FakePeer::Count(int msg_id) const {
  int n = 0;
  for (const Frame& frame : frames_) n += frame.id == msg_id ? 1 : 0;
  return n;
}

std::string FakePeer::LastBody(int msg_id) const {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->id == msg_id) return it->body;
  }
  return std::string();
}

bool FakePeer::SendRaw(const std::string& bytes) {
  size_t sent = 0;
  // Test frames are small; the socket buffer takes them unless the server
  // stopped reading altogether.
  for (int tries = 0; conn_ >= 0 && sent < bytes.size() && tries < 10000; ++tries) {
    const ssize_t n = send(conn_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      usleep(100);  // the server reads in its own pass of the loop
    } else {
      return false;
    }
  }
  return sent == bytes.size();
}

void FakePeer::Drop() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
  pending_.clear();
}

}  // namespace links_test
