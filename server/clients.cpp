#include "server/clients.h"

#include <cstring>

#include "server/log.h"

void CClients::ResetEntry(ClientEntry& entry) {
  entry.addr[0] = '\0';
  entry.port = 0;
  entry.length = 0;
  entry.discarding = false;
  entry.discard_cr = false;
}

CClients::CClients(IClientLineHandler* owner) : owner_(owner) {
  table_.reset(new ClientEntry[kInitialCapacity]);
  capacity_ = kInitialCapacity;
  for (int i = 0; i < capacity_; ++i) {
    ResetEntry(table_[i]);
    free_indices_.push_back(i);
  }
}

void CClients::Grow() {
  const int old_capacity = capacity_;
  const int new_capacity = old_capacity * 2;
  if (new_capacity > kInitialCapacity) {
    LOG_WARN("CClients::AddClient", "max client is:", new_capacity);
  }
  std::unique_ptr<ClientEntry[]> bigger(new ClientEntry[new_capacity]);
  // Partial lines of connected clients move with them.
  std::memcpy(bigger.get(), table_.get(), sizeof(ClientEntry) * old_capacity);
  for (int i = old_capacity; i < new_capacity; ++i) {
    ResetEntry(bigger[i]);
    free_indices_.push_back(i);
  }
  table_ = std::move(bigger);
  capacity_ = new_capacity;
}

bool CClients::AddClient(int conn_id, const char* addr, int port) {
  if (free_indices_.empty()) Grow();
  const int index = free_indices_.front();
  free_indices_.pop_front();
  index_map_[conn_id] = index;
  ClientEntry& e = table_[index];
  std::strncpy(e.addr, addr ? addr : "", sizeof(e.addr) - 1);
  e.addr[sizeof(e.addr) - 1] = '\0';
  e.port = port;
  e.length = 0;
  e.discarding = false;
  return true;
}

bool CClients::RemoveClient(int conn_id) {
  auto it = index_map_.find(conn_id);
  if (it == index_map_.end()) {
    LOG_ERROR("CClients::RemoveClient", "error conn_id:", conn_id);
    return false;
  }
  const int index = it->second;
  if (index < 0 || index >= capacity_) {
    LOG_ERROR("CClients::RemoveClient", "error index:", index, ",conn_id:", conn_id);
    return false;
  }
  free_indices_.push_back(index);
  std::memset(&table_[index], 0, sizeof(ClientEntry));
  index_map_.erase(it);
  return true;
}

int CClients::IndexOf(int conn_id) const {
  auto it = index_map_.find(conn_id);
  return it == index_map_.end() ? -1 : it->second;
}

void CClients::Overflow(ClientEntry& entry) {
  LOG_ERROR("CClients::ReceiveData", "msg out of range:", kLineBytes);
  entry.length = 0;
  entry.discarding = true;
  entry.discard_cr = false;
}

bool CClients::ReceiveData(int conn_id, const char* data, int len) {
  auto it = index_map_.find(conn_id);
  if (it == index_map_.end()) {
    LOG_ERROR("CClients::ReceiveData", "can not find conn_id:", conn_id);
    return false;
  }
  const int index = it->second;
  if (index < 0 || index >= capacity_) {
    LOG_ERROR("CClients::ReceiveData", "index error, index:", index);
    return false;
  }
  if (len <= 0) return true;

  bool ok = true;
  size_t pos = 0;
  const size_t size = static_cast<size_t>(len);
  while (pos < size) {
    ClientEntry& e = table_[index];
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

    // Everything before the next LF is ordinary line bytes; copy it in bulk.
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    const size_t end = lf ? static_cast<const char*>(lf) - data : size;
    const size_t run = end - pos;
    const size_t room = static_cast<size_t>(kLineBytes - e.length);
    if (run > room) {
      std::memcpy(e.line + e.length, data + pos, room);
      pos += room;
      Overflow(e);
      ok = false;
      continue;
    }
    std::memcpy(e.line + e.length, data + pos, run);
    e.length += static_cast<int32_t>(run);
    pos = end;
    if (lf == nullptr) break;

    if (e.length > 0 && e.line[e.length - 1] == '\r') {
      const int line_len = e.length - 1;
      e.length = 0;
      ++pos;
      owner_->ProcessMsg(conn_id, e.line, line_len);
    } else if (e.length == kLineBytes) {
      Overflow(e);
      ok = false;
    } else {
      e.line[e.length++] = '\n';
      ++pos;
    }
  }
  return ok;
}
