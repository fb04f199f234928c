// CNetWork's life: construction and teardown, the resolver, the allocation
// of records and the loop pass.
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>

#include <cstdlib>
#include <new>

#include "base/log.h"
#include "network/cnetwork.h"
#include "network/network_alloc.h"
#include "network/network_ctx.h"

void NetWork::FreeResolver(evdns_base* dns) { evdns_base_free(dns, 0); }

void NetWork::FillHead(RecordHead* head, const char* addr, uint32_t port, void* user,
                       CNetWork* engine, CloseCallback on_close, ReadCallback on_read) {
  CopyAddr(head->addr, addr);
  head->port = port;
  head->user = user;
  head->engine = engine;
  head->on_close = on_close;
  head->on_read = on_read;
}

CNetWork::CNetWork() : recv_buffer_(new char[NetWork::kRecvBufferSize]) {
  NetWork::InstallSmallBlockPool();
  NetWork::EventConfigPtr config(event_config_new());
  if (!config) {
    // Construction still completes: base_ stays null, Resolver then returns null and Dispatch runs
    // no pass.
    LOG_ERROR("CNetWork::CNetWork", "event_config_new failed!");
  } else {
    event_config_set_num_cpus_hint(config.get(), 1);
    base_.reset(event_base_new_with_config(config.get()));
    owns_base_ = base_ != nullptr;
  }
  listeners_.emplace_back();
  connectors_.emplace_back();
  timers_.emplace_back();
}

CNetWork::~CNetWork() {
  // Records first (listeners, connections, timers), the base last; freeing a
  // record never calls back into its owner.
  listeners_.clear();
  free_listener_ids_.clear();
  connectors_.clear();
  free_connector_ids_.clear();
  // Done before clear() so that DeleteTimer still finds each record under its id; ids already
  // deleted hold null and are skipped.
  for (size_t id = 1; id < timers_.size(); ++id) {
    if (timers_[id]) DeleteTimer(static_cast<int>(id));
  }
  timers_.clear();
  // The events and the resolver are registered with the base, so they are freed while it still
  // exists.
  trim_timer_.reset();
  trim_soon_.reset();
  flush_event_.reset();
  dns_.reset();
  base_.reset();
}

event_base* CNetWork::GetEventBase() { return base_.get(); }

evdns_base* CNetWork::Resolver() {
  // A resolver once made is returned as it is, so a later SetResolvConf has no effect on it. After
  // a failed creation dns_ is still null, and the next call tries again.
  if (dns_ || !base_) return dns_.get();
  std::string conf = resolv_conf_;
  const char* from_env = std::getenv("WORKSHOP_RESOLV_CONF");
  // An environment variable that is set but empty leaves conf empty, which selects the system's
  // configuration below.
  if (conf.empty() && from_env) conf = from_env;
  // Idle, the resolver's socket must not keep the loop waiting for it.
  const int flags = EVDNS_BASE_DISABLE_WHEN_INACTIVE;
  if (conf.empty()) {
    dns_.reset(evdns_base_new(base_.get(), flags | EVDNS_BASE_INITIALIZE_NAMESERVERS));
  } else {
    // Made without the name server flag, so the system's servers are not loaded beside those of
    // the configured file.
    dns_.reset(evdns_base_new(base_.get(), flags));
    // An unreadable file costs only a warning: the resolver is kept, and later calls return it
    // without reading the file again.
    if (dns_ && evdns_base_resolv_conf_parse(dns_.get(), DNS_OPTIONS_ALL, conf.c_str()) != 0) {
      LOG_WARN("CNetWork::Resolver", "can not read resolver configuration ", conf);
    }
  }
  if (!dns_) LOG_ERROR("CNetWork::Resolver", "evdns_base_new failed!");
  return dns_.get();
}

ListenerCtx* CNetWork::AllocListener() {
  // The nothrow form reports exhausted memory as null instead of an exception, so callers must
  // test the result. They also own the record, which is not yet in any table.
  ListenerCtx* ctx = new (std::nothrow) ListenerCtx();
  if (!ctx) LOG_DEBUG("CNetWork::AllocListener", "malloc failed!");
  return ctx;
}

ConnectorCtx* CNetWork::AllocConnector(const char* addr, uint32_t port, int status, void* user,
                                       CloseCallback on_close, ReadCallback on_read) {
  ConnectorCtx* ctx = new (std::nothrow) ConnectorCtx();
  if (!ctx) {
    LOG_DEBUG("CNetWork::AllocConnector", "malloc failed!");
    return nullptr;
  }
  // The record carries the engine pointer because libevent's callbacks are given only the record.
  // FillHead does not set the status, so that follows separately.
  NetWork::FillHead(ctx, addr, port, user, this, on_close, on_read);
  ctx->status = status;
  return ctx;
}

TimerCtx* CNetWork::AllocTimer() {
  TimerCtx* ctx = new (std::nothrow) TimerCtx();
  if (!ctx) LOG_DEBUG("CNetWork::AllocTimer", "malloc failed!");
  return ctx;
}

bool CNetWork::Dispatch(bool nonblock) {
  if (base_ && owns_base_) {
    // EVLOOP_ONCE waits until some event is active, runs the active ones and returns;
    // EVLOOP_NONBLOCK drops the wait. The loop's own result is not passed on, so true does not
    // tell the caller that an event ran.
    event_base_loop(base_.get(), nonblock ? EVLOOP_ONCE | EVLOOP_NONBLOCK : EVLOOP_ONCE);
  }
  return true;
}
