// The 8-byte header of a server-link frame, in both directions: a 4-byte
// little-endian total length (header included), then a 4-byte little-endian
// message id, then the body. The server's links, the reference peers and the
// tests' fake peers all encode and decode it here.
// Thread: any (pure functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace frame_codec {

constexpr size_t kHeaderBytes = 8;
// Largest frame a link accepts, its header included.
constexpr uint32_t kMaxFrameBytes = 1048576;

inline uint32_t GetLittleEndian32(const void* in) {
  const unsigned char* b = static_cast<const unsigned char*>(in);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void PutLittleEndian32(void* out, uint32_t value) {
  unsigned char* b = static_cast<unsigned char*>(out);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

// Writes the header of a frame whose declared total length is `length`
// (callers that build valid frames pass body length + kHeaderBytes).
// REQUIRES: `out` holds kHeaderBytes bytes.
inline void EncodeHeader(void* out, uint32_t length, int msg_id) {
  PutLittleEndian32(out, length);
  PutLittleEndian32(static_cast<unsigned char*>(out) + 4, static_cast<uint32_t>(msg_id));
}

// The declared total length and the message id of the header at `in`.
// REQUIRES: `in` holds kHeaderBytes bytes.
inline uint32_t DecodeLength(const void* in) { return GetLittleEndian32(in); }
inline int DecodeMsgId(const void* in) {
  return static_cast<int>(GetLittleEndian32(static_cast<const unsigned char*>(in) + 4));
}

// A header declaring `length` bytes, as text (tests use it to send lengths
// no valid frame would carry).
inline std::string Header(uint32_t length, int msg_id) {
  std::string header(kHeaderBytes, '\0');
  EncodeHeader(&header[0], length, msg_id);
  return header;
}

// A whole frame: header and body.
inline std::string Encode(int msg_id, const std::string& body) {
  return Header(static_cast<uint32_t>(body.size() + kHeaderBytes), msg_id) + body;
}

// Takes the first complete frame off the front of `pending`. False while
// the frame is incomplete or when its declared length is below the header
// (which no valid frame declares; the bytes stay for the caller to judge).
inline bool Cut(std::string* pending, int* msg_id, std::string* body) {
  if (pending->size() < kHeaderBytes) return false;
  const uint32_t length = DecodeLength(pending->data());
  if (length < kHeaderBytes || pending->size() < length) return false;
  *msg_id = DecodeMsgId(pending->data());
  body->assign(*pending, kHeaderBytes, length - kHeaderBytes);
  pending->erase(0, length);
  return true;
}

}  // namespace frame_codec
