// Reassembles the frames of one server link (header layout in
// network/frame_codec.h) from the pieces the engine delivers.
// Ownership: one per link, owned by the server.
// Thread: the main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "network/frame_codec.h"

class CFrameReader {
 public:
  // Largest frame a link accepts, its 8 header bytes included.
  static constexpr int kMaxFrameBytes = static_cast<int>(frame_codec::kMaxFrameBytes);
  static constexpr int kHeaderBytes = static_cast<int>(frame_codec::kHeaderBytes);

  // Called once per complete frame; the body lies in the reader's buffer and
  // is valid only during the call.
  using FrameHandler = void (*)(void* user, int msg_id, const char* body, int len);

  enum class Result {
    kOk,
    // A declared length below 8 or above kMaxFrameBytes: the rest of the
    // delivery was dropped and the reader stays stuck until Reset.
    kOutOfRange,
  };

  CFrameReader();

  Result Feed(const char* data, int len, FrameHandler handler, void* user);
  // Forgets a partly received frame.
  void Reset();

  int held() const { return held_; }
  // Complete frames handed on since the reader was made.
  uint64_t frames() const { return frames_; }

 private:
  std::unique_ptr<char[]> buffer_;
  int held_ = 0;
  int expected_ = 0;  // declared length of the frame being assembled
  uint64_t frames_ = 0;
};
