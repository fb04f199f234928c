#include "server/clients.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

void CClients::ResetEntry(ClientEntry& entry) {
  entry.partial.reset();
  entry.discarding = false;
  entry.discard_cr = false;
  entry.in_use = false;
}

CClients::CClients(IClientLineHandler* owner) : owner_(owner) {
  table_.resize(kInitialCapacity);
  free_ring_.resize(kInitialCapacity);
  capacity_ = kInitialCapacity;
  for (int i = 0; i < capacity_; ++i) {
    ResetEntry(table_[i]);
    PushFree(i);
  }
}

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
    index_by_conn_.resize(std::max(static_cast<size_t>(conn_id) + 1, index_by_conn_.size() * 2),
                          -1);
  }
  index_by_conn_[static_cast<size_t>(conn_id)] = index;
  ClientEntry& e = table_[index];
  e.partial.reset();
  e.discarding = false;
  e.discard_cr = false;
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
  index_by_conn_[static_cast<size_t>(conn_id)] = -1;
  return true;
}

int CClients::IndexOf(int conn_id) const { return Find(conn_id); }

void CClients::Overflow(ClientEntry& entry) {
  LOG_ERROR("CClients::ReceiveData", "msg out of range:", kLineBytes);
  entry.partial.reset();
  entry.discarding = true;
  entry.discard_cr = false;
}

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
  while (pos < size) {
    ClientEntry& e = table_[index];
    // The owner may have removed the client while handling a line.
    if (!e.in_use) break;
    if (e.discarding) {
      for (; pos < size; ++pos) {
        const char c = data[pos];
        if (c == '\n' && e.discard_cr) {
          e.discarding = false;
          ++pos;
          break;
        }
        e.discard_cr = (c == '\r');
      }
      continue;
    }

    if (!TakeLine(conn_id, index, data, size, &pos)) ok = false;
  }
  return ok;
}

bool CClients::TakeLine(int conn_id, int index, const char* data, size_t size, size_t* pos) {
  ClientEntry& e = table_[index];
  // Everything before the next LF is ordinary line bytes.
  const void* lf = std::memchr(data + *pos, '\n', size - *pos);
  const size_t end = lf ? static_cast<const char*>(lf) - data : size;
  const size_t run = end - *pos;
  const size_t room = static_cast<size_t>(kLineBytes) - (e.partial ? e.partial->size() : 0);
  if (run > room) {
    *pos += room;
    Overflow(e);
    return false;
  }
  if (lf == nullptr) {
    if (!e.partial) e.partial.reset(new std::string());
    e.partial->append(data + *pos, run);
    *pos = end;
    return true;
  }
  // A line that lies whole in this delivery is used where it is; one that
  // began in an earlier delivery is completed in the slot.
  const char* line = data + *pos;
  size_t len = run;
  if (e.partial) {
    e.partial->append(line, run);
    line = e.partial->data();
    len = e.partial->size();
  }
  *pos = end;
  if (len > 0 && line[len - 1] == '\r') {
    ++*pos;
    // The slot's buffer is released before the owner runs: the owner may
    // remove the client, or add clients, which can move every slot.
    std::unique_ptr<std::string> whole = std::move(e.partial);
    owner_->ProcessMsg(conn_id, line, static_cast<int>(len - 1));
    return true;
  }
  if (len == static_cast<size_t>(kLineBytes)) {
    Overflow(e);
    return false;
  }
  // A bare LF is an ordinary line byte.
  if (!e.partial) e.partial.reset(new std::string(line, len));
  e.partial->push_back('\n');
  ++*pos;
  return true;
}
