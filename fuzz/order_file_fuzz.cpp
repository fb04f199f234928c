// The order-id file reader: the input is Order.file, then one id is drawn
// for a line the file may or may not know.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/services/orderid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  const std::string& root = fuzz::ScratchDir();
  static const bool made = mkdir((root + "/order_id").c_str(), 0700) == 0;
  (void)made;
  if (!fuzz::WriteFile(root + "/order_id/Order.file", data, size)) return 0;
  COrderId ids;
  ids.SetRoot(root);
  ids.Init();
  return 0;
}
