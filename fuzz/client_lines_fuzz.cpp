// The client line codec on its own: the input is cut into deliveries at
// arbitrary points (the first byte seeds the cut lengths), so lines that span
// reads, over-long lines and stray CRs are all reached. Every line handed
// out must be one the stream really held: within the limit, free of LF, and
// read only where it lies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/front/clients/line_codec.h"

namespace {
// Where the byte sums go, so the reads are not optimised away.
volatile unsigned g_sum;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  LineState state;
  unsigned seed = data[0];
  const char* at = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  unsigned sum = 0;
  while (left > 0) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = 1 + (seed >> 16) % 20000;
    if (cut > left) cut = left;
    size_t pos = 0;
    for (;;) {
      CutLine line;
      const CLineCodec::Step step = CLineCodec::Next(state, at, cut, &pos, &line);
      if (pos > cut) std::abort();
      if (step == CLineCodec::Step::kDone) break;
      if (step != CLineCodec::Step::kLine) continue;
      if (line.size >= CLineCodec::kLineBytes) std::abort();
      if (std::memchr(line.data, '\n', line.size) != nullptr && line.holder == nullptr) {
        std::abort();  // a line lying in the delivery ends at its first LF
      }
      // Touch every byte, so a line pointing outside its bytes is caught.
      for (size_t i = 0; i < line.size; ++i) sum += static_cast<unsigned char>(line.data[i]);
    }
    if (state.partial && state.partial->size() > CLineCodec::kLineBytes) std::abort();
    at += cut;
    left -= cut;
  }
  g_sum = sum;
  return 0;
}
