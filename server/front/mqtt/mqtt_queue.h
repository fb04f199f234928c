// What waits to be published: one message per topic, a newer payload
// replacing the waiting one in place (coalesced), so the order of first
// change is kept and a broker that is away for a while costs at most one
// message per topic. Bounded: past `limit` messages a new topic is refused
// (dropped), except a message that must not be lost (an object's class, the
// clearing of an ended object's topics, the state), whose number is bounded
// by the objects themselves.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = true;
};

class CMqttQueue {
 public:
  enum PutResult { kAdded, kCoalesced, kDropped };

  explicit CMqttQueue(size_t limit) : limit_(limit) {}

  PutResult Put(const std::string& topic, const std::string& payload, bool retain, bool must);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const MqttMessage& Front() const { return items_.front(); }
  void Pop();
  void Clear();

 private:
  const size_t limit_;
  std::deque<MqttMessage> items_;
  // Topic -> the sequence number of its message; items_[0] has head_.
  std::unordered_map<std::string, uint64_t> index_;
  uint64_t head_ = 0;
};
