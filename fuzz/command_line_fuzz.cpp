// The console's argument parser: the first byte chooses, word by word,
// whether the next piece is a word, the rest of the line, or a number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "logic/console/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  unsigned plan = data[0];
  CCommandLine line(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  std::string piece;
  for (int step = 0; step < 16 && !line.AtEnd(); ++step, plan >>= 1) {
    if (step == 8) plan = data[0] * 31u;
    if ((plan & 3) == 3) {
      (void)line.Rest(&piece);
      break;
    }
    if (!line.Word(&piece)) break;
    int i;
    uint32_t u;
    float f;
    (void)CCommandLine::ParseInt(piece, &i);
    (void)CCommandLine::ParseUnsigned(piece, &u);
    (void)CCommandLine::ParseFloat(piece, &f);
  }
  return 0;
}
