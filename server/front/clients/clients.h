// Table of connected clients: one slot per client, each holding the line
// state of its byte stream, which the line codec cuts into CR LF terminated
// lines for the line handler.
// Ownership: owned by the client front; holds a reference back to its line
// handler.
// Thread: the main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "server/front/clients/line_codec.h"

// Receives every complete client line, without its CR LF. The line is not
// NUL-terminated and is valid only during the call: a line that arrived
// whole in one delivery is handed over where it lies in that delivery.
class IClientLineHandler {
 public:
  virtual bool ProcessMsg(int conn_id, const char* line, int len) = 0;

 protected:
  ~IClientLineHandler() = default;
};

class CClients {
 public:
  static constexpr int kInitialCapacity = 256;
  static constexpr int kLineBytes = static_cast<int>(CLineCodec::kLineBytes);

  explicit CClients(IClientLineHandler* owner);

  // True for any id of 0 or more; the table doubles when every slot is taken.
  // The address is the caller's to keep: a slot holds only line state.
  bool AddClient(int conn_id, const char* addr, int port);
  bool RemoveClient(int conn_id);
  // Cuts the bytes into lines and hands each complete one to the owner. False
  // for an unknown client, and when a line outgrew its slot: that line is
  // then discarded through its CR LF and the lines after it go on.
  bool ReceiveData(int conn_id, const char* data, int len);

  int capacity() const { return capacity_; }
  // Table index of a client, or -1.
  int IndexOf(int conn_id) const;

 private:
  struct ClientEntry {
    LineState line;
    // Whether a client holds the slot.
    bool in_use = false;
  };

  static void ResetEntry(ClientEntry& entry);
  void Grow();
  void PushFree(int index);
  // The slot index of `conn_id`, or -1.
  int Find(int conn_id) const;

  // Slots are small and move on growth; capacity_ is the slot count.
  std::vector<ClientEntry> table_;
  // Slot index by connection id, -1 for none. Connection ids are the
  // engine's small reused numbers, so a flat array serves every delivery's
  // lookup without a per-client allocation.
  std::vector<int> index_by_conn_;
  // Free indices, taken from the front and returned at the back: a ring of
  // capacity_ entries, so a client's arrival or departure allocates nothing.
  std::vector<int> free_ring_;
  size_t free_head_ = 0;
  size_t free_count_ = 0;
  int capacity_ = 0;
  IClientLineHandler* owner_;
};
