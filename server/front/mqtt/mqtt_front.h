// The MQTT publisher: the workshop's state and every object of its loaded
// lines as a tree of retained topics on a broker (docs/mqtt.md), kept up to
// date from the change feed.
// It runs on the main thread through the event loop: libmosquitto's socket
// is watched on the engine's base, reads and writes run when it is ready,
// and its keep-alive and the publisher's own checks run on a timer. Nothing
// waits for the broker: what is not yet handed to it waits in a bounded,
// coalescing queue (one message per topic), and at most kWindow messages are
// handed to libmosquitto before the broker has taken them. A broker that is
// away is tried again with a backoff up to 30 s; once back, every object and
// value is published again, so the retained tree converges to the truth.
// Ownership: owned by CWorkshop; it owns its libmosquitto client, its events
// and its queue.
// Thread: the main thread only.
#pragma once

#include <event2/event.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/feed/change_feed.h"
#include "server/front/front.h"
#include "server/front/mqtt/mqtt_config.h"
#include "server/front/mqtt/mqtt_queue.h"
#include "server/front/mqtt/mqtt_text.h"
#include "tools/unique_handle.h"

struct evdns_getaddrinfo_request;
struct evutil_addrinfo;
struct mosquitto;
struct x509_store_ctx_st;

class CMqttFront final : public IFront, public IFeedConsumer {
 public:
  // Messages handed to libmosquitto that the broker has not taken yet.
  static constexpr int kWindow = 1024;
  // Messages that may wait for the broker (one per topic).
  static constexpr size_t kQueueLimit = 1 << 20;
  // The backoff between attempts: doubled from the first up to the last.
  static constexpr int kFirstRetryMs = 1000;
  static constexpr int kMaxRetryMs = 30000;
  // How often the keep-alive and the state are looked at.
  static constexpr int kTickMs = 100;
  static constexpr int kInfoEveryMs = 10000;

  CMqttFront();
  ~CMqttFront() override;
  CMqttFront(const CMqttFront&) = delete;
  CMqttFront& operator=(const CMqttFront&) = delete;

  // Without [mqtt] it does nothing; otherwise it starts connecting.
  bool Start(const FrontContext& context) override;
  // Publishes `offline` as far as the socket takes it and closes without a
  // clean end, so the broker's will says the same; then frees everything.
  void Stop() override;

  bool enabled() const { return config_ != nullptr; }
  bool connected() const { return phase_ == kConnected; }

  // IFeedConsumer.
  void OnChange(uint64_t id, const FeedChange& change) override;

 private:
  enum Phase { kIdle, kResolving, kConnecting, kConnected, kWaiting };
  struct Known {
    std::string class_name;
    std::set<std::string> attrs;
  };

  void Connect();
  void Attempt(const std::string& address);
  // The attempt or the connection ended; `reason` for the log. `refused`:
  // the broker or TLS said no (an ERROR), else the connection went (a WARN).
  void Lost(const std::string& reason, bool refused);
  void Teardown();
  void ScheduleRetry();
  // Hands waiting messages to libmosquitto while the window has room.
  void Pump();
  // After every call into libmosquitto: what its return says, the write
  // watch, and a loss noticed inside it.
  void After(int rc);
  void WatchWrite();
  void Put(const std::string& topic, const std::string& payload, bool retain, bool must);
  // Every object and value of every loaded line, as on a first connect.
  void PublishAll();
  void PublishState(int state);
  std::string StateTopic() const { return config_->prefix + "/state"; }
  std::string Reason(int rc) const;
  bool TlsFailed() const;
  // Notes the end of the connection inside a libmosquitto call, once.
  void NoteLoss(int rc);

  static void OnRead(evutil_socket_t, short, void* self);
  static void OnWrite(evutil_socket_t, short, void* self);
  static void OnTick(evutil_socket_t, short, void* self);
  static void OnRetry(evutil_socket_t, short, void* self);
  static void OnResolved(int result, evutil_addrinfo* addresses, void* self);
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  // OpenSSL's check of the broker's chain, against the configured name.
  static int VerifyChain(x509_store_ctx_st* store, void* self);

  FrontContext context_;
  const MqttConfig* config_ = nullptr;
  event_base* base_ = nullptr;
  mosquitto* mosq_ = nullptr;
  Phase phase_ = kIdle;
  UniqueHandle<event, event_free> read_event_;
  UniqueHandle<event, event_free> write_event_;
  UniqueHandle<event, event_free> tick_event_;
  UniqueHandle<event, event_free> retry_event_;
  evdns_getaddrinfo_request* resolving_ = nullptr;
  int retry_ms_ = kFirstRetryMs;
  int connecting_ms_ = 0;
  // The connection noticed as gone inside a libmosquitto call, handled once
  // the call has returned.
  bool lost_ = false;
  std::string lost_reason_;
  bool lost_refused_ = false;
  // The last problem logged since the last connection: the same one again
  // logs nothing.
  std::string logged_problem_;
  bool ever_connected_ = false;
  // libmosquitto's last error line (a TLS failure's reason).
  std::string library_error_;
  int inflight_ = 0;
  int last_state_ = -1;
  int since_info_ms_ = 0;
  CMqttQueue queue_{kQueueLimit};
  // What the broker was told exists: "<line>/<object>" -> its class and the
  // attributes published, so an ended object's topics can be cleared.
  std::map<std::string, Known> known_;
  // Objects that ended, kept until the broker has taken everything handed
  // to it since: a clearing lost with a connection is made again on the
  // next connect.
  std::map<std::string, Known> gone_;
};
