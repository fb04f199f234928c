// One accepted connection of workshop-peers: cuts the frames (4-byte
// little-endian total length, 4-byte little-endian id, body) out of its
// input and frames what it sends.
// Ownership: CPeers owns every connection; the close handler destroys it.
// Thread: the event loop thread only.
#pragma once

#include <event2/bufferevent.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/unique_handle.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

class CPeerConn {
 public:
  // The workshop frames bodies of up to 4 MiB.
  static constexpr size_t kMaxFrameBytes = 4194304 + 8;

  using FrameHandler = std::function<void(CPeerConn& conn, int msg_id, const std::string& body)>;
  // Runs once, last: the handler may destroy the connection.
  using CloseHandler = std::function<void(CPeerConn& conn, const char* why)>;

  // Takes ownership of `bev` (opened with close-on-free).
  CPeerConn(bufferevent* bev, std::string peer, FrameHandler on_frame, CloseHandler on_close);
  CPeerConn(const CPeerConn&) = delete;
  CPeerConn& operator=(const CPeerConn&) = delete;

  bool Send(int msg_id, const std::string& body);
  bool Send(int msg_id, const google::protobuf::MessageLite& msg);
  const std::string& peer() const { return peer_; }

 private:
  void OnRead(bufferevent* bev);
  void OnEvent(bufferevent* bev, short events);

  UniqueHandle<bufferevent, bufferevent_free> bev_;
  std::string peer_;
  FrameHandler on_frame_;
  CloseHandler on_close_;
};
