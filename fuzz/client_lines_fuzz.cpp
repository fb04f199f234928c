// The client line cutter: the input is cut into deliveries at arbitrary
// points (the first byte seeds the cut lengths), so lines that span reads,
// over-long lines and stray CRs are all reached.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "server/front/clients/clients.h"

namespace {
class Sink : public IClientLineHandler {
 public:
  bool ProcessMsg(int, const char* line, int len) override {
    // Touch every byte, so a line pointing outside its slot is caught.
    for (int i = 0; i < len; ++i) sum_ += static_cast<unsigned char>(line[i]);
    return true;
  }
  unsigned sum_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  // One table for the whole run: its slots are large, and a removed client
  // leaves nothing behind for the next input.
  static Sink sink;
  static CClients clients(&sink);
  clients.AddClient(7, "127.0.0.1", 4000);
  unsigned seed = data[0];
  const char* at = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  while (left > 0) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = 1 + (seed >> 16) % 20000;
    if (cut > left) cut = left;
    clients.ReceiveData(7, at, static_cast<int>(cut));
    at += cut;
    left -= cut;
  }
  clients.RemoveClient(7);
  return 0;
}
