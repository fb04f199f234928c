// The id lookups' failure messages, at each caller's level.
#include "network/network_ids.h"

#include "base/log.h"

namespace {

// Turns a failed id lookup into one log line: whether the id was in range picks the text, and the
// caller's LookupMessages set the level and the id's printed form.
template <typename... Pieces>
void LogAt(NetWork::LookupMessages::Level level, const char* func, const Pieces&... pieces) {
  if (level == NetWork::LookupMessages::kError) {
    LOG_ERROR(func, pieces...);
  } else {
    LOG_DEBUG(func, pieces...);
  }
}

}  // namespace

void NetWork::LogLookupFailure(const char* func, const LookupMessages& messages, int id,
                               bool in_range, size_t table_size) {
  if (!messages.unsigned_with_size) {
    LogAt(messages.level, func, in_range ? messages.no_record : messages.out_of_range, id);
  } else if (in_range) {
    LogAt(messages.level, func, messages.no_record, AsUnsigned(id));
  } else {
    // Negative ids end up here, sign-extended before printing: -1 shows as 18446744073709551615.
    LogAt(messages.level, func, messages.out_of_range, AsUnsigned(id),
          " container:", static_cast<uint64_t>(table_size));
  }
}
