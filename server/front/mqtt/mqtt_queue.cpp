/*
 * Keeps the deque and the topic index in step: a message's place is its sequence number less
 * head_.
 */
#include "server/front/mqtt/mqtt_queue.h"

CMqttQueue::PutResult CMqttQueue::Put(const std::string& topic, const std::string& payload,
                                      bool retain, bool must) {
  const auto found = index_.find(topic);
  if (found != index_.end()) {
    MqttMessage& waiting = items_[found->second - head_];
    waiting.payload = payload;
    waiting.retain = retain;
    return kCoalesced;
  }
  if (!must && items_.size() >= limit_) return kDropped;
  // With head_ 5 and two waiting, a new topic gets 7; after one Pop it is items_[7 - 6].
  index_.emplace(topic, head_ + items_.size());
  items_.push_back(MqttMessage{topic, payload, retain});
  return kAdded;
}

void CMqttQueue::Pop() {
  // Needs a non-empty queue; erased first, while the front still holds the topic.
  index_.erase(items_.front().topic);
  items_.pop_front();
  ++head_;
}

void CMqttQueue::Clear() {
  head_ += items_.size();
  items_.clear();
  index_.clear();
}
