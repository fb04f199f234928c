/*
 * Mirrors the change feed into MQTT topics through one libmosquitto client driven by the event
 * loop. Connect resolves the host if needed, Attempt builds a new client, and OnConnect queues the
 * whole tree. Later changes take the path OnChange, Put, queue, Pump. `phase_` tells which step
 * the connection is in, and a failed attempt or connection goes through Lost, which destroys the
 * client and arms the retry timer. Callbacks run inside libmosquitto calls, where the client must
 * not be destroyed, so they only note a loss in `lost_`; After acts on it once the call has
 * returned.
 */
#include "server/front/mqtt/mqtt_front.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/dns.h>
#include <event2/util.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "interface/i_logic_info.h"
#include "network/network.h"
#include "server/core/server_counters.h"
#include "server/core/server_state.h"
#include "server/server_config.h"

namespace {

// The one feed id the publisher follows the lines under.
constexpr uint64_t kFeedId = 1;

// Used both for the broker's will and for the message Stop sends, so subscribers see the same word
// either way.
constexpr const char* kOffline = "offline";

bool IsNumericHost(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return evutil_inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         evutil_inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// libmosquitto must be initialised before its other functions are used; the once_flag does it a
// single time per process, however many fronts start.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
timeval Ms(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

}  // namespace

CMqttFront::CMqttFront() = default;

// A second Stop does nothing, as the first one leaves `config_` null.
CMqttFront::~CMqttFront() { Stop(); }

// When disabled, `config_` stays null, which also makes Stop a no-op. `config_` points into the
// caller's ServerConfig, which must therefore live until Stop.
bool CMqttFront::Start(const FrontContext& context) {
  if (!context.config->mqtt.enabled) return true;
  context_ = context;
  config_ = &context.config->mqtt;
  base_ = context.network->GetEventBase();
  InitLibrary();
  tick_event_.reset(event_new(base_, -1, EV_PERSIST, &CMqttFront::OnTick, this));
  retry_event_.reset(evtimer_new(base_, &CMqttFront::OnRetry, this));
  if (tick_event_ == nullptr || retry_event_ == nullptr) {
    LOG_ERROR("CMqttFront::Start", "can not make the publisher's events");
    return false;
  }
  const timeval tick = Ms(kTickMs);
  event_add(tick_event_.get(), &tick);
  context_.counters->mqtt_enabled = true;
  // Objects that come later and their values arrive through the feed; those
  // there now are published with everything else once connected.
  context_.feed->SubscribeAll(this, kFeedId, nullptr, false);
  LOG_INFO("CMqttFront::Start", "publishing to the MQTT broker ", config_->host, ":", config_->port,
           " under ", config_->prefix);
  // Must come last: Connect can fail at once and arm `retry_event_`, so the timers have to exist.
  // A broker that is away does not fail the start; the retries go on in the background.
  Connect();
  return true;
}

// The offline message goes straight to the library, since the queue is not pumped again, and
// before Teardown destroys the client. `config_` is cleared near the end because the steps before
// it, and callbacks they may trigger, still use it.
void CMqttFront::Stop() {
  if (config_ == nullptr) return;
  if (mosq_ != nullptr && phase_ == kConnected) {
    // Written now if the socket takes it; the will covers the rest.
    mosquitto_publish(mosq_, nullptr, StateTopic().c_str(), static_cast<int>(strlen(kOffline)),
                      kOffline, config_->qos, true);
  }
  Teardown();
  if (resolving_ != nullptr) {
    evdns_getaddrinfo_request* request = resolving_;
    resolving_ = nullptr;
    evdns_getaddrinfo_cancel(request);
  }
  context_.feed->Remove(this, kFeedId);
  tick_event_.reset();
  retry_event_.reset();
  context_.counters->mqtt_connected = false;
  config_ = nullptr;
  phase_ = kIdle;
}

// The name is looked up asynchronously and again on every attempt, so a retry picks up a changed
// DNS answer. `phase_` is set before the request is made, because the callback may already move it
// on.
void CMqttFront::Connect() {
  if (IsNumericHost(config_->host)) {
    Attempt(config_->host);
    return;
  }
  evdns_base* dns = context_.network->GetResolver();
  if (dns == nullptr) {
    Lost("no resolver for " + config_->host, false);
    return;
  }
  phase_ = kResolving;
  evutil_addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The callback may run inside the call (an answer known already).
  evdns_getaddrinfo_request* request =
      evdns_getaddrinfo(dns, config_->host.c_str(), nullptr, &hints, &CMqttFront::OnResolved, this);
  // If the callback already ran, the phase is now kConnecting or kWaiting and the request is
  // finished; keeping its pointer would make Stop cancel a dead request.
  if (phase_ == kResolving) resolving_ = request;
}

void CMqttFront::OnResolved(int result, evutil_addrinfo* addresses, void* arg) {
  auto* self = static_cast<CMqttFront*>(arg);
  self->resolving_ = nullptr;
  // The request was cancelled by Stop, so neither an attempt nor a retry may follow.
  if (result == EVUTIL_EAI_CANCEL) {
    if (addresses != nullptr) evutil_freeaddrinfo(addresses);
    return;
  }
  std::string address;
  // Only the first address of the answer is tried. Another address family leaves `text` empty,
  // which is reported below as a failed lookup.
  if (result == 0 && addresses != nullptr) {
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* sa = addresses->ai_addr;
    if (sa->sa_family == AF_INET) {
      evutil_inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text,
                       sizeof(text));
    } else if (sa->sa_family == AF_INET6) {
      evutil_inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                       sizeof(text));
    }
    address = text;
  }
  if (addresses != nullptr) evutil_freeaddrinfo(addresses);
  if (address.empty()) {
    self->Lost(
        std::string("can not resolve ") + self->config_->host + ": " + evutil_gai_strerror(result),
        false);
    return;
  }
  self->Attempt(address);
}

// Will, login, TLS and callbacks must be set before mosquitto_connect_async, which is why the
// client is fully prepared first. Any step that fails ends in Lost, so the caller has nothing to
// clean up. The client asks for a clean session, so the broker keeps no state between attempts.
void CMqttFront::Attempt(const std::string& address) {
  Teardown();
  // A new client for every attempt: libmosquitto's own queue of the last
  // connection is dropped with it, and everything is published again anyway.
  mosq_ = mosquitto_new(config_->client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    Lost("can not make an MQTT client", false);
    return;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       config_->protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Matches the window Pump keeps, so the library's own, much smaller default does not hold
  // messages back.
  mosquitto_max_inflight_messages_set(mosq_, kWindow);
  mosquitto_connect_callback_set(mosq_, &CMqttFront::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &CMqttFront::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &CMqttFront::OnPublish);
  mosquitto_log_callback_set(mosq_, &CMqttFront::OnLog);
  const std::string state_topic = StateTopic();
  mosquitto_will_set(mosq_, state_topic.c_str(), static_cast<int>(strlen(kOffline)), kOffline,
                     config_->qos, true);
  if (!config_->username.empty()) {
    mosquitto_username_pw_set(mosq_, config_->username.c_str(),
                              config_->password_file.empty() ? nullptr : config_->password.c_str());
  }
  // tls_ca alone decides whether the connection uses TLS; without it the login above travels in
  // plain text.
  if (!config_->tls_ca.empty()) {
    const int rc =
        mosquitto_tls_set(mosq_, config_->tls_ca.c_str(), nullptr,
                          config_->tls_cert.empty() ? nullptr : config_->tls_cert.c_str(),
                          config_->tls_key.empty() ? nullptr : config_->tls_key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      Lost("TLS settings: " + Reason(rc), true);
      return;
    }
    if (address != config_->host) {
      // libmosquitto checks the certificate against the address it is given;
      // the broker's certificate names the host, so OpenSSL checks that name
      // instead, on a context of the publisher's own.
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      // Each step runs only if the one before it succeeded, so a null context is never used. The
      // certificate is loaded before the key, which lets OpenSSL check that they belong together.
      const bool made =
          ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
          SSL_CTX_load_verify_locations(ctx, config_->tls_ca.c_str(), nullptr) == 1 &&
          (config_->tls_cert.empty() ||
           (SSL_CTX_use_certificate_chain_file(ctx, config_->tls_cert.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, config_->tls_key.c_str(), SSL_FILETYPE_PEM) == 1)) &&
          X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), config_->host.c_str(), 0) == 1;
      // libmosquitto sets the address it connected to as the name to check on
      // each connection; the check is made with the configured name instead.
      if (made) SSL_CTX_set_cert_verify_callback(ctx, &CMqttFront::VerifyChain, this);
      if (!made) {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        Lost("TLS settings: can not read tls_ca, tls_cert or tls_key", true);
        return;
      }
      // Without SSL_VERIFY_PEER a client carries on with the handshake even when verification
      // fails, and the result of VerifyChain would not matter.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      mosquitto_opts_set(mosq_, MOSQ_OPT_SSL_CTX, ctx);
      // The name check above replaces libmosquitto's own, not the chain's.
      mosquitto_tls_insecure_set(mosq_, true);
      // libmosquitto holds its own reference from here on.
      SSL_CTX_free(ctx);
    }
  }
  phase_ = kConnecting;
  connecting_ms_ = 0;
  // Reason and TlsFailed read this text, so an error left from the last attempt would be blamed
  // for this one.
  library_error_.clear();
  const int rc =
      mosquitto_connect_async(mosq_, address.c_str(), config_->port, config_->keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    Lost(Reason(rc), TlsFailed() || rc == MOSQ_ERR_TLS);
    return;
  }
  // The socket exists only after the connect call and is a new one on each attempt, so both
  // watches are made here and freed in Teardown.
  const int fd = mosquitto_socket(mosq_);
  read_event_.reset(event_new(base_, fd, EV_READ | EV_PERSIST, &CMqttFront::OnRead, this));
  // Not persistent, unlike the read watch: a socket is writable nearly all the time, and a
  // standing watch would keep the loop spinning. WatchWrite arms it again when there is output.
  write_event_.reset(event_new(base_, fd, EV_WRITE, &CMqttFront::OnWrite, this));
  if (read_event_ == nullptr || write_event_ == nullptr) {
    Lost("can not watch the MQTT socket", false);
    return;
  }
  event_add(read_event_.get(), nullptr);
  WatchWrite();
}

void CMqttFront::Teardown() {
  // The watches go before the client, because destroying the client closes the socket they are
  // registered on.
  read_event_.reset();
  write_event_.reset();
  if (mosq_ != nullptr) {
    // Closes the socket without a DISCONNECT: a broker still there sends
    // the will.
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  inflight_ = 0;
  // `phase_` itself is left for the caller to set; Lost and Stop still rely on its old value up to
  // here.
  if (phase_ == kConnected) context_.counters->mqtt_connected = false;
}

void CMqttFront::Lost(const std::string& reason, bool refused) {
  // Read before Teardown and the new phase, as the log level and the backoff depend on it.
  const bool was_connected = phase_ == kConnected;
  Teardown();
  phase_ = kWaiting;
  // A broker that stays away with the same error is logged once, not on every retry; the loss of a
  // working connection is logged each time.
  if (reason != logged_problem_ || was_connected) {
    logged_problem_ = reason;
    if (refused) {
      LOG_ERROR("CMqttFront::Lost", "the MQTT broker ", config_->host, ":", config_->port,
                " refused the connection: ", reason);
    } else if (was_connected) {
      LOG_WARN("CMqttFront::Lost", "connection to the MQTT broker ", config_->host, ":",
               config_->port, " lost: ", reason);
    } else {
      LOG_WARN("CMqttFront::Lost", "can not connect to the MQTT broker ", config_->host, ":",
               config_->port, ": ", reason);
    }
  }
  if (was_connected) retry_ms_ = kFirstRetryMs;
  ScheduleRetry();
}

void CMqttFront::ScheduleRetry() {
  // Waits the current delay, then doubles it for the next time: 1, 2, 4, 8, 16, then 30 s, as 32
  // would pass the limit.
  const timeval delay = Ms(retry_ms_);
  evtimer_add(retry_event_.get(), &delay);
  retry_ms_ = retry_ms_ * 2 > kMaxRetryMs ? kMaxRetryMs : retry_ms_ * 2;
}

void CMqttFront::OnRetry(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<CMqttFront*>(arg);
  if (self->phase_ == kWaiting) self->Connect();
}

// The TLS text comes first because the return code of a failed handshake says little. For
// MOSQ_ERR_ERRNO the cause is in errno, so this must run before another call can change it.
std::string CMqttFront::Reason(int rc) const {
  if (TlsFailed()) return "TLS: " + library_error_;
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_CONN_LOST && !library_error_.empty()) return library_error_;
  return mosquitto_strerror(rc);
}

// It searches the last error text, which stays until the next attempt, so an earlier TLS error in
// the same connection also counts.
bool CMqttFront::TlsFailed() const {
  // libmosquitto reports a failed handshake through its log, and then, by
  // where it noticed it, as a TLS error, a lost connection or an errno.
  return library_error_.find("OpenSSL") != std::string::npos ||
         library_error_.find("TLS") != std::string::npos;
}

void CMqttFront::NoteLoss(int rc) {
  // The first reason wins. OnDisconnect may note one inside a call whose return code then reports
  // the same loss again to After.
  if (lost_) return;
  lost_ = true;
  lost_refused_ = TlsFailed() || rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_AUTH;
  lost_reason_ = rc == MOSQ_ERR_SUCCESS && library_error_.empty() ? "closed" : Reason(rc);
}

void CMqttFront::After(int rc) {
  if (rc != MOSQ_ERR_SUCCESS && mosq_ != nullptr) NoteLoss(rc);
  if (lost_) {
    // Cleared before Lost runs, so the next connection does not start with an old loss. Lost
    // destroys the client, so callers must not use `mosq_` after After returns.
    lost_ = false;
    Lost(lost_reason_, lost_refused_);
    return;
  }
  // Pump comes first, as publishing may leave output that needs the write watch. A loss Pump notes
  // stays in `lost_` until the next After, at the latest on the next tick.
  Pump();
  WatchWrite();
}

void CMqttFront::WatchWrite() {
  if (mosq_ != nullptr && write_event_ != nullptr && mosquitto_want_write(mosq_)) {
    event_add(write_event_.get(), nullptr);
  }
}

// `mosq_` is set here because the watch never outlives the client. After may free this very event,
// which libevent allows from within its own callback.
void CMqttFront::OnRead(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<CMqttFront*>(arg);
  self->After(mosquitto_loop_read(self->mosq_, 1));
}

void CMqttFront::OnWrite(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<CMqttFront*>(arg);
  self->After(mosquitto_loop_write(self->mosq_, 1));
}

void CMqttFront::OnTick(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<CMqttFront*>(arg);
  const int state = self->context_.view->Info().GetState();
  // The state is polled, and a change is queued even while the broker is away. `last_state_`
  // starts at -1, so the first tick normally publishes.
  if (state != self->last_state_) self->PublishState(state);
  if (self->phase_ == kConnected) {
    self->since_info_ms_ += kTickMs;
    // 10000 ms at 100 ms a tick is every 100th tick. The document is not retained, so a late
    // subscriber waits for the next one.
    if (self->since_info_ms_ >= kInfoEveryMs) {
      self->since_info_ms_ = 0;
      const ServerCounters& c = *self->context_.counters;
      const mqtt_text::Figures figures{c.mqtt_connected, c.mqtt_published, c.mqtt_coalesced,
                                       c.mqtt_dropped};
      self->Put(self->config_->prefix + "/info",
                mqtt_text::InfoDocument(self->context_.view->Info(), figures), false, true);
    }
  }
  if (self->phase_ == kConnecting) {
    // A broker that never answers the connect (nor refuses it) is given up
    // on after one keepalive.
    self->connecting_ms_ += kTickMs;
    // With a keepalive of 30 s this is reached after 300 ticks. The largest, 65535 s, gives
    // 65535000 ms and still fits an int.
    if (self->connecting_ms_ >= self->config_->keepalive_s * 1000) {
      self->Lost("no answer within the keepalive", false);
      return;
    }
  }
  // mosquitto_loop_misc does the keep-alive pings. The After around it also hands on whatever this
  // tick has queued.
  if (self->mosq_ != nullptr && (self->phase_ == kConnecting || self->phase_ == kConnected)) {
    self->After(mosquitto_loop_misc(self->mosq_));
  }
}

void CMqttFront::OnConnect(mosquitto*, void* arg, int rc) {
  auto* self = static_cast<CMqttFront*>(arg);
  // Sets the loss directly instead of through NoteLoss, so the broker's own answer replaces
  // anything noted before, and a later OnDisconnect cannot change it. The meaning of the code
  // depends on the protocol version.
  if (rc != 0) {
    self->lost_ = true;
    self->lost_refused_ = true;
    self->lost_reason_ =
        self->config_->protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    return;
  }
  self->phase_ = kConnected;
  self->context_.counters->mqtt_connected = true;
  self->retry_ms_ = kFirstRetryMs;
  self->logged_problem_.clear();
  LOG_INFO("CMqttFront::OnConnect", self->ever_connected_ ? "connected again" : "connected",
           " to the MQTT broker ", self->config_->host, ":", self->config_->port);
  self->ever_connected_ = true;
  // Makes the next tick send the info document at once instead of after ten seconds.
  self->since_info_ms_ = kInfoEveryMs;
  // Sent even if unchanged, since the broker may still retain `offline` from the last connection.
  // This and PublishAll only fill the queue; After pumps it when the library call returns.
  self->PublishState(self->context_.view->Info().GetState());
  self->PublishAll();
}

void CMqttFront::OnDisconnect(mosquitto*, void* arg, int rc) {
  static_cast<CMqttFront*>(arg)->NoteLoss(rc);
}

// At qos 1 this means the broker's acknowledgement, at qos 0 only that the message was written.
// The place freed in the window is filled by the next Pump.
void CMqttFront::OnPublish(mosquitto*, void* arg, int) {
  auto* self = static_cast<CMqttFront*>(arg);
  if (self->inflight_ > 0) --self->inflight_;
  ++self->context_.counters->mqtt_published;
  // Every clearing handed on has been taken.
  if (self->inflight_ == 0 && self->queue_.empty()) self->gone_.clear();
}

// Runs in place of OpenSSL's default verification. The configured name must be set before
// X509_verify_cert, which checks chain and name together; returning 0 fails the handshake.
int CMqttFront::VerifyChain(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<CMqttFront*>(arg);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  if (self->config_ == nullptr ||
      X509_VERIFY_PARAM_set1_host(param, self->config_->host.c_str(), 0) != 1) {
    return 0;
  }
  // OpenSSL's own result stands: libmosquitto's callback would check the
  // address again.
  X509_STORE_CTX_set_verify_cb(store, [](int ok, X509_STORE_CTX*) { return ok; });
  return X509_verify_cert(store);
}

void CMqttFront::OnLog(mosquitto*, void* arg, int level, const char* text) {
  // libmosquitto's lines never hold the password; only the last error is
  // kept, as the reason of the failure it comes with.
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
    static_cast<CMqttFront*>(arg)->library_error_ = text;
  }
}

void CMqttFront::Pump() {
  // `lost_` is tested each time round because a publish can run callbacks that note a loss.
  while (phase_ == kConnected && inflight_ < kWindow && !queue_.empty() && !lost_) {
    // A reference into the queue, valid only until Pop, so Pop comes after the last use.
    const MqttMessage& m = queue_.Front();
    const int qos = config_->qos;
    // An empty payload on a retained topic tells the broker to delete what it holds; this is how
    // ended objects are cleared.
    const int rc =
        mosquitto_publish(mosq_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.empty() ? nullptr : m.payload.data(), qos, m.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      // The message stays at the front of the queue and is not counted as dropped; it can go out
      // on the next connection.
      if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
        NoteLoss(rc);
      } else {
        // A message the library refuses (a payload too large): not again.
        ++context_.counters->mqtt_dropped;
        queue_.Pop();
        continue;
      }
      return;
    }
    ++inflight_;
    queue_.Pop();
  }
}

// Only queues and counts; sending is left to Pump, so this may be called from inside a
// libmosquitto callback. Attribute values are put with `must` false; state, info, objects and
// clearings with true.
void CMqttFront::Put(const std::string& topic, const std::string& payload, bool retain, bool must) {
  switch (queue_.Put(topic, payload, retain, must)) {
    case CMqttQueue::kCoalesced:
      ++context_.counters->mqtt_coalesced;
      break;
    case CMqttQueue::kDropped:
      ++context_.counters->mqtt_dropped;
      break;
    case CMqttQueue::kAdded:
      break;
  }
}

void CMqttFront::PublishState(int state) {
  // Remembered here so that OnTick does not publish the same state again.
  last_state_ = state;
  Put(StateTopic(), StateName(state), true, true);
}

void CMqttFront::PublishAll() {
  ILogicInfo& info = context_.view->Info();
  std::map<std::string, Known> now;
  const int count = info.GetLineCount();
  for (int i = 0; i < count; ++i) {
    const int line_id = info.GetLineIdAt(i);
    context_.view->ForEachObject(line_id, "", [&](const char* name, const char* class_name) {
      const std::string key = std::to_string(line_id) + "/" + name;
      Known& known = now[key];
      known.class_name = class_name;
      Put(mqtt_text::ObjectTopic(config_->prefix, line_id, name), class_name, true, true);
      std::string ignored;
      context_.view->ForEachAttr(line_id, name, &ignored, [&](const FeedChange& value) {
        known.attrs.insert(value.attr);
        Put(mqtt_text::AttrTopic(config_->prefix, line_id, name, value.attr),
            mqtt_text::ValueText(value), true, false);
      });
    });
  }
  // What the broker may still hold of objects gone since it was told.
  for (const auto& entry : known_) {
    if (now.count(entry.first) == 0) gone_.insert(entry);
  }
  for (const auto& entry : gone_) {
    // An object that has come back was queued above; clearing it here would delete its new topics.
    if (now.count(entry.first) != 0) continue;
    const size_t slash = entry.first.find('/');
    const int line_id = std::atoi(entry.first.c_str());
    const std::string name = entry.first.substr(slash + 1);
    for (const std::string& attr : entry.second.attrs) {
      Put(mqtt_text::AttrTopic(config_->prefix, line_id, name, attr), "", true, true);
    }
    Put(mqtt_text::ObjectTopic(config_->prefix, line_id, name), "", true, true);
  }
  // From here on `known_` describes what has been queued, and OnChange keeps it up to date.
  known_.swap(now);
}

// Also runs while the broker is away: the maps stay current and the messages wait in the queue.
void CMqttFront::OnChange(uint64_t, const FeedChange& change) {
  const std::string key = std::to_string(change.line_id) + "/" + change.object;
  switch (change.kind) {
    case kFeedObject:
      known_[key].class_name = change.class_name;
      Put(mqtt_text::ObjectTopic(config_->prefix, change.line_id, change.object), change.class_name,
          true, true);
      break;
    case kFeedValue:
      known_[key].attrs.insert(change.attr);
      Put(mqtt_text::AttrTopic(config_->prefix, change.line_id, change.object, change.attr),
          mqtt_text::ValueText(change), true, false);
      break;
    case kFeedGone: {
      const auto found = known_.find(key);
      if (found != known_.end()) {
        // The feed names only the object, so the attributes to clear come from `known_`.
        for (const std::string& attr : found->second.attrs) {
          Put(mqtt_text::AttrTopic(config_->prefix, change.line_id, change.object, attr), "", true,
              true);
        }
        // Kept in case the connection goes before the clearings are taken; PublishAll then queues
        // them again.
        gone_[key] = found->second;
        known_.erase(found);
      }
      // Sent even if the object was not in `known_`, as the broker may still retain it from
      // before.
      Put(mqtt_text::ObjectTopic(config_->prefix, change.line_id, change.object), "", true, true);
      break;
    }
    default:
      return;
  }
  // Success here only means that no library call came before; After then pumps the queue and arms
  // the write watch.
  if (phase_ == kConnected) After(MOSQ_ERR_SUCCESS);
}
