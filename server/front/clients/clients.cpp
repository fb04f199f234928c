/*
 * Maps connection ids to reusable slots and turns each client's bytes into lines. AddClient takes
 * a slot from the front of the free ring, growing the table when the ring is empty, and
 * RemoveClient puts it back at the end. ReceiveData finds the slot, runs the codec on its line
 * state and calls the owner for each line; the owner may add or remove clients during that call.
 */
#include "server/front/clients/clients.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

void CClients::ResetEntry(ClientEntry& entry) {
  entry.line.Reset();
  entry.in_use = false;
}

// Only stores the owner, which may still be under construction itself. Slots are handed out from 0
// upwards at first.
CClients::CClients(IClientLineHandler* owner) : owner_(owner) {
  table_.resize(kInitialCapacity);
  free_ring_.resize(kInitialCapacity);
  capacity_ = kInitialCapacity;
  for (int i = 0; i < capacity_; ++i) {
    ResetEntry(table_[i]);
    PushFree(i);
  }
}

// Writes just behind the last free index, wrapping round: with head 255, count 3 and size 256 the
// place is 258 % 256 = 2. A slot must not be pushed while it is already free.
void CClients::PushFree(int index) {
  free_ring_[(free_head_ + free_count_) % free_ring_.size()] = index;
  ++free_count_;
}

int CClients::Find(int conn_id) const {
  if (conn_id < 0 || static_cast<size_t>(conn_id) >= index_by_conn_.size()) return -1;
  return index_by_conn_[static_cast<size_t>(conn_id)];
}

void CClients::Grow() {
  const int old_capacity = capacity_;
  const int new_capacity = old_capacity * 2;
  if (new_capacity > kInitialCapacity) {
    LOG_WARN("CClients::AddClient", "max client is:", new_capacity);
  }
  // Partial lines of connected clients move with them. Only a full table
  // grows, so the ring holds no index to keep.
  table_.resize(static_cast<size_t>(new_capacity));
  free_ring_.assign(static_cast<size_t>(new_capacity), 0);
  // From 256 slots to 512, the ring restarts with 256 to 511 as its free indices; the connected
  // clients keep theirs.
  free_head_ = 0;
  free_count_ = 0;
  for (int i = old_capacity; i < new_capacity; ++i) {
    ResetEntry(table_[i]);
    PushFree(i);
  }
  capacity_ = new_capacity;
}

bool CClients::AddClient(int conn_id, const char* /*addr*/, int /*port*/) {
  if (conn_id < 0) {
    LOG_ERROR("CClients::AddClient", "error conn_id:", conn_id);
    return false;
  }
  if (free_count_ == 0) Grow();
  const int index = free_ring_[free_head_];
  free_head_ = (free_head_ + 1) % free_ring_.size();
  --free_count_;
  if (static_cast<size_t>(conn_id) >= index_by_conn_.size()) {
    // At least doubles, so rising ids do not resize it each time: size 100 and id 100 give 200, id
    // 500 gives 501.
    index_by_conn_.resize(std::max(static_cast<size_t>(conn_id) + 1, index_by_conn_.size() * 2),
                          -1);
  }
  index_by_conn_[static_cast<size_t>(conn_id)] = index;
  ClientEntry& e = table_[index];
  e.line.Reset();
  e.in_use = true;
  return true;
}

bool CClients::RemoveClient(int conn_id) {
  const int index = Find(conn_id);
  if (index < 0) {
    LOG_ERROR("CClients::RemoveClient", "error conn_id:", conn_id);
    return false;
  }
  if (index >= capacity_) {
    LOG_ERROR("CClients::RemoveClient", "error index:", index, ",conn_id:", conn_id);
    return false;
  }
  PushFree(index);
  ResetEntry(table_[index]);
  // Makes a second removal fail in Find instead of freeing the slot twice.
  index_by_conn_[static_cast<size_t>(conn_id)] = -1;
  return true;
}

int CClients::IndexOf(int conn_id) const { return Find(conn_id); }

bool CClients::ReceiveData(int conn_id, const char* data, int len) {
  const int index = Find(conn_id);
  if (index < 0) {
    LOG_ERROR("CClients::ReceiveData", "can not find conn_id:", conn_id);
    return false;
  }
  if (index >= capacity_) {
    LOG_ERROR("CClients::ReceiveData", "index error, index:", index);
    return false;
  }
  if (len <= 0) return true;

  bool ok = true;
  size_t pos = 0;
  const size_t size = static_cast<size_t>(len);
  for (;;) {
    // Looked up again after every line: the owner may have removed the
    // client, or added clients, which can move every slot.
    ClientEntry& e = table_[index];
    // The owner removed the client during the last line; the rest of the delivery is dropped.
    if (!e.in_use) break;
    CutLine line;
    const CLineCodec::Step step = CLineCodec::Next(e.line, data, size, &pos, &line);
    if (step == CLineCodec::Step::kDone) break;
    if (step == CLineCodec::Step::kOverflow) {
      LOG_ERROR("CClients::ReceiveData", "msg out of range:", kLineBytes);
      ok = false;
      continue;
    }
    // The result is not used, so a rejected line does not stop the ones after it. For "ab", CR LF,
    // "cd" this runs once with 2 bytes, and "cd" waits in the slot.
    owner_->ProcessMsg(conn_id, line.data, static_cast<int>(line.size));
  }
  return ok;
}
