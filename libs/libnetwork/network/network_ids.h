// The engine's id tables: how ids are handed out and taken back, and the one
// lookup by which every operation that takes an id finds its record, logging
// its caller's messages when there is none.
// Ownership: CNetWork owns the tables; these functions only index them.
// Thread: the loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace NetWork {

// Stores `record` under the id on top of `free_ids`, or appends it when the
// stack is empty; the record's id field is set. Returns the id.
template <typename T>
int TakeId(std::vector<std::unique_ptr<T>>& table, std::vector<int>& free_ids, T* record) {
  int id;
  if (free_ids.empty()) {
    id = static_cast<int>(table.size());
    table.emplace_back(record);
  } else {
    id = free_ids.back();
    free_ids.pop_back();
    table[static_cast<size_t>(id)].reset(record);
  }
  record->id = id;
  return id;
}

// Frees the record under `id` and makes the id the next one handed out.
template <typename T>
void ReleaseId(std::vector<std::unique_ptr<T>>& table, std::vector<int>& free_ids, int id) {
  if (id <= 0 || static_cast<size_t>(id) >= table.size()) return;
  free_ids.push_back(id);
  table[static_cast<size_t>(id)].reset();
}

// True when `id`, widened as a signed value and compared unsigned, indexes
// `table`: every negative id fails.
template <typename T>
bool IdInRange(const std::vector<T>& table, int id) {
  return static_cast<uint64_t>(static_cast<int64_t>(id)) < table.size();
}

// Ids as the send, close and timer paths print them.
inline uint64_t AsUnsigned(int id) { return static_cast<uint64_t>(static_cast<int64_t>(id)); }

// The two messages a caller logs when its id names no record: one for an id
// out of the table's range, one for a free entry. Each family of operations
// has always logged its own texts at its own level; these keep them.
struct LookupMessages {
  enum Level { kDebug, kError };
  Level level;
  const char* out_of_range;
  const char* no_record;
  // The send, close and timer paths print the id as an unsigned 64-bit
  // number and add " container:" and the table size to the range failure;
  // the others print the id as given.
  bool unsigned_with_size;
};

// GetServerSock, GetServerPort, StopServer.
inline constexpr LookupMessages kListenerLookup = {LookupMessages::kDebug,
                                                   "id error! id:", "listener is null! id:", false};
// GetConnectorSock, DisconnectServer, GetConnectorStatus.
inline constexpr LookupMessages kConnectorLookup = {
    LookupMessages::kDebug, "id error! id:", "connector is null! id:", false};
// SendData.
inline constexpr LookupMessages kSendLookup = {
    LookupMessages::kDebug,
    "connector id error! connector id:", "connect is null! connector id:", true};
// Shutdown, Close.
inline constexpr LookupMessages kCloseLookup = {
    LookupMessages::kError,
    "connector id error! connector id:", "connect is null! connector id:", true};
// DeleteTimer.
inline constexpr LookupMessages kTimerLookup = {
    LookupMessages::kDebug, "timer id error! id:", "timer hander is null! id:", true};

// Logs, in the name of `func`, why `id` found no record in a table of
// `table_size` entries.
void LogLookupFailure(const char* func, const LookupMessages& messages, int id, bool in_range,
                      size_t table_size);

// The record `id` names in `table`, or null after one line of `messages`.
template <typename T>
T* FindRecord(const std::vector<std::unique_ptr<T>>& table, int id, const char* func,
              const LookupMessages& messages) {
  const bool in_range = IdInRange(table, id);
  T* record = in_range ? table[static_cast<size_t>(id)].get() : nullptr;
  if (!record) LogLookupFailure(func, messages, id, in_range, table.size());
  return record;
}

}  // namespace NetWork
