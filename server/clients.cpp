#include "server/clients.h"

#include <cstring>

#include "server/log.h"

void CClients::ResetEntry(ClientEntry& entry) {
  entry.addr[0] = '\0';
  entry.port = 0;
  std::string().swap(entry.partial);
  entry.discarding = false;
  entry.discard_cr = false;
  entry.in_use = false;
}

CClients::CClients(IClientLineHandler* owner) : owner_(owner) {
  table_.resize(kInitialCapacity);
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
  // Partial lines of connected clients move with them.
  table_.resize(static_cast<size_t>(new_capacity));
  for (int i = old_capacity; i < new_capacity; ++i) {
    ResetEntry(table_[i]);
    free_indices_.push_back(i);
  }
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
  e.partial.clear();
  e.discarding = false;
  e.discard_cr = false;
  e.in_use = true;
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
  ResetEntry(table_[index]);
  index_map_.erase(it);
  return true;
}

int CClients::IndexOf(int conn_id) const {
  auto it = index_map_.find(conn_id);
  return it == index_map_.end() ? -1 : it->second;
}

void CClients::Overflow(ClientEntry& entry) {
  LOG_ERROR("CClients::ReceiveData", "msg out of range:", kLineBytes);
  std::string().swap(entry.partial);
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
  const size_t room = static_cast<size_t>(kLineBytes) - e.partial.size();
  if (run > room) {
    *pos += room;
    Overflow(e);
    return false;
  }
  if (lf == nullptr) {
    e.partial.append(data + *pos, run);
    *pos = end;
    return true;
  }
  // A line that lies whole in this delivery is used where it is; one that
  // began in an earlier delivery is completed in the slot.
  const char* line = data + *pos;
  size_t len = run;
  const bool held = !e.partial.empty();
  if (held) {
    e.partial.append(line, run);
    line = e.partial.data();
    len = e.partial.size();
  }
  *pos = end;
  if (len > 0 && line[len - 1] == '\r') {
    ++*pos;
    // The slot's buffer is released before the owner runs: the owner may
    // remove the client, or add clients, which can move every slot.
    std::string whole;
    whole.swap(e.partial);
    owner_->ProcessMsg(conn_id, held ? whole.data() : line, static_cast<int>(len - 1));
    return true;
  }
  if (len == static_cast<size_t>(kLineBytes)) {
    Overflow(e);
    return false;
  }
  // A bare LF is an ordinary line byte.
  if (e.partial.empty()) e.partial.assign(line, len);
  e.partial.push_back('\n');
  ++*pos;
  return true;
}
