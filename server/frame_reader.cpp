/*
 * Cuts a byte stream into length-prefixed frames, however the bytes were split on arrival; a
 * partial frame stays buffered between Feed calls.
 */
#include "server/frame_reader.h"

#include <cstring>

namespace {

int32_t ReadLittleEndian32(const char* p) {
  // Unsigned, so bytes from 0x80 up do not sign-extend over the higher ones.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) |
                              (static_cast<uint32_t>(b[3]) << 24));
}

}  // namespace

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
    expected_ = ReadLittleEndian32(buffer_.get());
    // The length includes the header. After a refusal its four bytes stay held, so later data is
    // refused too until Reset.
    if (expected_ < kHeaderBytes || expected_ > kMaxFrameBytes) return Result::kOutOfRange;

    const int needed = expected_ - held_;
    const int left = len - pos;
    // With 12 of 20 bytes held and 5 arriving, held_ becomes 17 and the next call resumes there.
    if (left < needed) {
      std::memcpy(buffer_.get() + held_, data + pos, static_cast<size_t>(left));
      held_ += left;
      break;
    }
    std::memcpy(buffer_.get() + held_, data + pos, static_cast<size_t>(needed));
    pos += needed;
    const int msg_id = ReadLittleEndian32(buffer_.get() + 4);
    const int body_len = expected_ - kHeaderBytes;
    held_ = 0;
    // The next frame overwrites this body, so the handler must copy what it keeps.
    handler(user, msg_id, buffer_.get() + kHeaderBytes, body_len);
  }
  return Result::kOk;
}
