// A registration service or manager played by the test itself: a loopback
// listener with at most one live connection, polled from the test's own
// loop so the server under test and the peer share one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/frame_codec.h"

namespace links_test {

struct Frame {
  int id = 0;
  std::string body;
  std::string bytes;  // the whole frame as it came off the wire
};

class FakePeer {
 public:
  FakePeer();  // listens on 127.0.0.1, port chosen by the system
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  // Accepts a waiting connection (replacing the current one) and reads what
  // has arrived; never blocks.
  void Poll();

  bool connected() const { return conn_ >= 0; }
  int accepts() const { return accepts_; }
  // Connections that the server closed.
  int closes() const { return closes_; }
  // Every complete frame received, over all connections, in order.
  const std::vector<Frame>& frames() const { return frames_; }
  int Count(int msg_id) const;
  // The body of the last frame with that id; "" when none came.
  std::string LastBody(int msg_id) const;

  bool SendRaw(const std::string& bytes);
  bool Send(int msg_id, const std::string& body) {
    return SendRaw(frame_codec::Encode(msg_id, body));
  }
  // Closes the current connection from this side.
  void Drop();
  // A peer that stops reading: Poll still accepts, but reads nothing.
  void set_reading(bool reading) { reading_ = reading; }

 private:
  void ReadAvailable();
  void CutFrames();

  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  int accepts_ = 0;
  int closes_ = 0;
  bool reading_ = true;
  std::string pending_;  // bytes of the current connection not yet framed
  std::vector<Frame> frames_;
};

}  // namespace links_test
