/*
 * Cuts a byte stream into frames however the deliveries split it, carrying a partial frame in the
 * buffer from one call to the next.
 */
#include "server/links/frame_reader.h"

#include <cstring>

CFrameReader::CFrameReader() : buffer_(new char[kMaxFrameBytes]) {}

void CFrameReader::Reset() {
  held_ = 0;
  expected_ = 0;
}

CFrameReader::Result CFrameReader::Feed(const char* data, int len, FrameHandler handler,
                                        void* user) {
  int pos = 0;
  while (pos < len) {
    // Header bytes come one at a time so the length is known before the body.
    while (held_ < 4 && pos < len) buffer_[held_++] = data[pos++];
    if (held_ < 4) break;
    expected_ = static_cast<int32_t>(frame_codec::DecodeLength(buffer_.get()));
    // This bound keeps the copies below inside the buffer; on refusal the four length bytes stay
    // held.
    if (expected_ < kHeaderBytes || expected_ > kMaxFrameBytes) return Result::kOutOfRange;

    const int needed = expected_ - held_;
    const int left = len - pos;
    if (left < needed) {
      // With 4 of 20 bytes held and 10 arriving, 14 are held and 6 awaited.
      std::memcpy(buffer_.get() + held_, data + pos, static_cast<size_t>(left));
      held_ += left;
      break;
    }
    std::memcpy(buffer_.get() + held_, data + pos, static_cast<size_t>(needed));
    pos += needed;
    const int msg_id = frame_codec::DecodeMsgId(buffer_.get());
    const int body_len = expected_ - kHeaderBytes;
    // Cleared first, so a Reset from inside the handler disturbs nothing the loop still needs.
    held_ = 0;
    ++frames_;
    handler(user, msg_id, buffer_.get() + kHeaderBytes, body_len);
  }
  return Result::kOk;
}
