/*
 * Turns the bytes of one loopback connection into stored frames, driven by Poll, which accepts
 * first and then reads. Received bytes gather in pending_, and complete frames move from there to
 * frames_. Frames and counters outlive a connection, while pending_ is emptied with it.
 */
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
    // On Linux an accepted socket does not inherit non-blocking mode; without the flag recv would
    // stall the shared thread.
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    // With two connections waiting, the first is counted in accepts_ and then dropped for the
    // second; closes_ stays unchanged.
    Drop();
    conn_ = fd;
    ++accepts_;
  }
  if (reading_) ReadAvailable();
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
  for (;;) {
    // Copied before Cut takes the frame off pending_, because the whole frame is rebuilt as header
    // plus body.
    const std::string before = pending_.substr(0, frame_codec::kHeaderBytes);
    Frame frame;
    if (!frame_codec::Cut(&pending_, &frame.id, &frame.body)) return;
    frame.bytes = before + frame.body;
    frames_.push_back(std::move(frame));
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
      // 10000 waits of 100 microseconds give up on a full buffer after roughly a second.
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
  // A partial frame kept here would run into the next connection's first bytes.
  pending_.clear();
}

}  // namespace links_test
