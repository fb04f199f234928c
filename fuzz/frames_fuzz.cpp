// The link frame reassembly, fed in deliveries cut at arbitrary points; a
// refused length resets the reader as the link does when it reconnects.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "server/links/frame_reader.h"

namespace {
void OnFrame(void* user, int, const char* body, int len) {
  unsigned* sum = static_cast<unsigned*>(user);
  for (int i = 0; i < len; ++i) *sum += static_cast<unsigned char>(body[i]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  CFrameReader reader;
  unsigned sum = 0;
  unsigned seed = data[0];
  const char* at = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  while (left > 0) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = 1 + (seed >> 16) % 4096;
    if (cut > left) cut = left;
    if (reader.Feed(at, static_cast<int>(cut), &OnFrame, &sum) != CFrameReader::Result::kOk) {
      reader.Reset();
    }
    at += cut;
    left -= cut;
  }
  return 0;
}
