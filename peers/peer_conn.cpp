/*
 * Carries frames over one bufferevent. Incoming bytes collect in its input buffer until OnRead can
 * cut whole frames for the frame handler; Send queues frames on its output buffer for the event
 * loop to write. End of stream, a socket error or an impossible length goes to the close handler,
 * after which the object may no longer exist.
 */
#include "peers/peer_conn.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <utility>

#include "network/frame_codec.h"
#include "tools/thunk.h"

CPeerConn::CPeerConn(bufferevent* bev, std::string peer, FrameHandler on_frame,
                     CloseHandler on_close)
    : bev_(bev),
      peer_(std::move(peer)),
      on_frame_(std::move(on_frame)),
      on_close_(std::move(on_close)) {
  bufferevent_setcb(bev, &Thunk<&CPeerConn::OnRead>::ContextLast, nullptr,
                    &Thunk<&CPeerConn::OnEvent>::ContextLast, this);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

// True means queued, not delivered. The declared length counts the header: a 5-byte body is sent
// as 13.
bool CPeerConn::Send(int msg_id, const std::string& body) {
  unsigned char header[frame_codec::kHeaderBytes];
  frame_codec::EncodeHeader(header, static_cast<uint32_t>(body.size() + sizeof(header)), msg_id);
  evbuffer* out = bufferevent_get_output(bev_.get());
  return evbuffer_add(out, header, sizeof(header)) == 0 &&
         evbuffer_add(out, body.data(), body.size()) == 0;
}

bool CPeerConn::Send(int msg_id, const google::protobuf::MessageLite& msg) {
  std::string body;
  if (!msg.SerializeToString(&body)) return false;
  return Send(msg_id, body);
}

void CPeerConn::OnRead(bufferevent* bev) {
  evbuffer* in = bufferevent_get_input(bev);
  for (;;) {
    unsigned char header[frame_codec::kHeaderBytes];
    // Copies without consuming, so an incomplete frame stays whole for the next call. The signed
    // cast keeps a -1 from evbuffer_copyout below the header size.
    if (evbuffer_copyout(in, header, sizeof(header)) < static_cast<ev_ssize_t>(sizeof(header))) {
      return;
    }
    const uint32_t length = frame_codec::DecodeLength(header);
    // Must precede the subtraction below, which would wrap for a length under 8.
    if (length < sizeof(header) || length > kMaxFrameBytes) {
      on_close_(*this, ("frame length out of range: " + std::to_string(length)).c_str());
      return;  // the connection is gone
    }
    if (evbuffer_get_length(in) < length) return;
    evbuffer_drain(in, sizeof(header));
    std::string body(length - sizeof(header), '\0');
    if (!body.empty()) evbuffer_remove(in, &body[0], body.size());
    // The loop goes on to use the input buffer, so the frame handler must not destroy the
    // connection.
    on_frame_(*this, frame_codec::DecodeMsgId(header), body);
  }
}

// `events` is a set of flags, hence the bit tests. Others, such as the connected event after a TLS
// handshake, need no action.
void CPeerConn::OnEvent(bufferevent* /*bev*/, short events) {
  if (events & BEV_EVENT_EOF) {
    on_close_(*this, "closed by peer");
  } else if (events & BEV_EVENT_ERROR) {
    on_close_(*this, evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
  }
}
