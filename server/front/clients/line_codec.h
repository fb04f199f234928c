// The client stream codec: cuts a byte stream into CR LF terminated lines,
// one delivery at a time, with the 16,384-byte rule. It keeps what it needs
// between deliveries in a LineState of the caller's and calls no one, so it
// is driven and tested on its own.
// Thread: any; one state per stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// What a stream holds between deliveries.
struct LineState {
  // The start of a line that has not ended yet, its CR included; null
  // between lines, so an idle stream holds no line memory. Never empty, at
  // most CLineCodec::kLineBytes.
  std::unique_ptr<std::string> partial;
  // Set after a line outgrew the limit: bytes are dropped until the CR LF
  // that ends the over-long line.
  bool discarding = false;
  bool discard_cr = false;

  void Reset() {
    partial.reset();
    discarding = false;
    discard_cr = false;
  }
};

// One complete line, without its CR LF; not NUL-terminated. It lies in the
// delivery when it arrived whole, else in `holder`, which the state gave up:
// the caller may then change or drop the state while it uses the line.
struct CutLine {
  const char* data = nullptr;
  size_t size = 0;
  std::unique_ptr<std::string> holder;
};

class CLineCodec {
 public:
  // Bytes a stream holds of one line, its CR included: the longest line
  // that can be delivered has 16,383 bytes.
  static constexpr size_t kLineBytes = 16384;

  enum class Step {
    kLine,      // `*line` holds the next complete line
    kOverflow,  // a line outgrew kLineBytes; it is discarded through its CR LF
    kDone,      // the delivery is used up; what remains of a line waits in the state
  };

  // Takes the bytes of `data` from `*pos` up to the next event. Call again
  // with the advanced `*pos` until kDone.
  static Step Next(LineState& state, const char* data, size_t size, size_t* pos, CutLine* line);

 private:
  static void Overflow(LineState& state);
};
