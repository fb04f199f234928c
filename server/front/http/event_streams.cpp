#include "server/front/http/event_streams.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "server/front/http/http_json.h"
#include "server/front/http/http_limits.h"

CEventStreams::CEventStreams(CChangeFeed* feed, const Limits& limits)
    : feed_(feed), limits_(limits), scratch_(evbuffer_new()) {}

CEventStreams::~CEventStreams() = default;

bool CEventStreams::Start(event_base* base, int timeout_s) {
  base_ = base;
  timeout_ = timeval{timeout_s, 0};
  return scratch_ != nullptr;
}

uint64_t CEventStreams::Open(evhttp_request* request) {
  if (streams_.size() >= limits_.max_streams) return 0;
  evhttp_connection* connection = evhttp_request_get_connection(request);
  if (connection == nullptr) return 0;
  std::unique_ptr<Stream> stream(new Stream());
  stream->owner = this;
  stream->id = next_id_++;
  stream->request = request;
  stream->connection = connection;
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", "text/event-stream");
  evhttp_add_header(headers, "Cache-Control", "no-store");
  // A proxy in front passes each event on at once.
  evhttp_add_header(headers, "X-Accel-Buffering", "no");
  evhttp_send_reply_start(request, 200, "OK");
  // evhttp would go on reading while it replies, with nobody taking the
  // bytes, and its read timeout would end a stream that is only quiet: the
  // watch takes over, and only the output has a timeout.
  bufferevent* bev = evhttp_connection_get_bufferevent(connection);
  bufferevent_disable(bev, EV_READ);
  bufferevent_set_timeouts(bev, nullptr, &timeout_);
  const evutil_socket_t fd = bufferevent_getfd(bev);
  stream->watch.reset(
      event_new(base_, fd, EV_READ | EV_PERSIST, &CEventStreams::OnReadable, stream.get()));
  if (stream->watch != nullptr) event_add(stream->watch.get(), nullptr);
  const uint64_t id = stream->id;
  streams_.emplace(id, std::move(stream));
  feed_->SubscribeAll(this, id, nullptr, false);
  return id;
}

void CEventStreams::OnClosed(uint64_t id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return;
  evhttp_request* request = found->second->request;
  feed_->Remove(this, id);
  streams_.erase(found);
  // A connection that failed (the reader left, or made no progress) gave
  // the unfinished reply up to its owner: that is this stream. Otherwise the
  // connection frees it with itself.
  if (evhttp_request_get_connection(request) == nullptr) evhttp_request_free(request);
}

size_t CEventStreams::Unsent(const Stream& stream) {
  bufferevent* bev = evhttp_connection_get_bufferevent(stream.connection);
  return bev != nullptr ? evbuffer_get_length(bufferevent_get_output(bev)) : 0;
}

size_t CEventStreams::QueuedBytes() const {
  size_t total = 0;
  for (const auto& entry : streams_) total += Unsent(*entry.second);
  return total;
}

bool CEventStreams::Write(Stream* stream, const std::string& text) {
  if (text.empty()) return true;
  evbuffer_add(scratch_.get(), text.data(), text.size());
  evhttp_send_reply_chunk(stream->request, scratch_.get());
  evbuffer_drain(scratch_.get(), evbuffer_get_length(scratch_.get()));
  // Each piece enables reading again; the watch reads for the stream.
  bufferevent_disable(evhttp_connection_get_bufferevent(stream->connection), EV_READ);
  if (Unsent(*stream) <= limits_.max_bytes) return true;
  ++dropped_;
  Close(stream);
  return false;
}

void CEventStreams::Close(Stream* stream) {
  // The close callback reaches OnClosed, which frees the record.
  evhttp_connection_free(stream->connection);
}

void CEventStreams::Broadcast(const std::string& text) {
  std::vector<uint64_t> ids;
  ids.reserve(streams_.size());
  for (const auto& entry : streams_) ids.push_back(entry.first);
  for (uint64_t id : ids) {
    const auto found = streams_.find(id);
    if (found != streams_.end()) Write(found->second.get(), text);
  }
}

void CEventStreams::Tick(int state, int elapsed_ms) {
  if (state != last_state_) {
    // The first call only learns the state: a stream reports changes.
    if (last_state_ >= 0) Broadcast(http_json::StateEvent(state));
    last_state_ = state;
  }
  since_ping_ms_ += elapsed_ms;
  if (since_ping_ms_ >= http_limits::kPingSeconds * 1000) {
    since_ping_ms_ = 0;
    Broadcast(http_json::kPing);
  }
}

void CEventStreams::Forget() {
  for (const auto& entry : streams_) feed_->Remove(this, entry.first);
  streams_.clear();
}

void CEventStreams::OnChange(uint64_t id, const FeedChange& change) {
  const auto found = streams_.find(id);
  if (found != streams_.end()) Write(found->second.get(), TextOf(change));
}

namespace {

// Distinct changes whose texts are kept: more than one pass of the feed
// hands on to a stream, a few hundred KiB.
constexpr size_t kTextsKept = 4096;

void AppendText(std::string* key, const char* text) {
  if (text != nullptr) key->append(text);
  key->push_back('\0');
}

template <typename T>
void AppendBytes(std::string* key, const T& value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  key->append(bytes, sizeof(T));
}

}  // namespace

const std::string& CEventStreams::TextOf(const FeedChange& change) {
  // Every member the text is made of, so equal keys mean equal texts.
  key_.clear();
  AppendBytes(&key_, change.kind);
  AppendBytes(&key_, change.line_id);
  AppendBytes(&key_, change.type);
  AppendBytes(&key_, change.int_value);
  AppendBytes(&key_, change.int64_value);
  AppendBytes(&key_, change.float_value);
  AppendText(&key_, change.object);
  AppendText(&key_, change.attr);
  AppendText(&key_, change.class_name);
  AppendText(&key_, change.text_value);
  const auto known = texts_.find(key_);
  if (known != texts_.end()) return known->second;
  if (texts_.size() >= kTextsKept) texts_.clear();
  return texts_.emplace(key_, http_json::ChangeEvent(change)).first->second;
}

bool CEventStreams::Ready(uint64_t id) {
  const auto found = streams_.find(id);
  return found == streams_.end() || Unsent(*found->second) <= limits_.ready_bytes;
}

void CEventStreams::OnReadable(evutil_socket_t fd, short, void* arg) {
  Stream* stream = static_cast<Stream*>(arg);
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // The end, an error, or bytes a stream's reader has no reason to send.
  stream->owner->Close(stream);
}
