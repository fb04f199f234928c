// CNetWork: construction and teardown, record allocation, id lookups, the
// loop pass and the timers.
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/cnetwork.h"
#include "network/network_alloc.h"
#include "network/network_ctx.h"
#include "base/log.h"

void NetWork::FreeResolver(evdns_base* dns) { evdns_base_free(dns, 0); }

void NetWork::NoDelay(evutil_socket_t sock) {
  if (sock == EVUTIL_INVALID_SOCKET) return;
  const int one = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void NetWork::CopyAddr(char* dest, const char* text) {
  const size_t n = strnlen(text, kAddrChars);
  memcpy(dest, text, n);
  dest[n] = '\0';
}

CNetWork::CNetWork() : recv_buffer_(new char[NetWork::kRecvBufferSize]) {
  NetWork::InstallSmallBlockPool();
  NetWork::EventConfigPtr config(event_config_new());
  if (!config) {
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
  for (size_t id = 1; id < timers_.size(); ++id) {
    if (timers_[id]) DeleteTimer(static_cast<int>(id));
  }
  timers_.clear();
  trim_timer_.reset();
  dns_.reset();
  base_.reset();
}

event_base* CNetWork::GetEventBase() { return base_.get(); }

evdns_base* CNetWork::Resolver() {
  if (dns_ || !base_) return dns_.get();
  std::string conf = resolv_conf_;
  const char* from_env = std::getenv("WORKSHOP_RESOLV_CONF");
  if (conf.empty() && from_env) conf = from_env;
  // Idle, the resolver's socket must not keep the loop waiting for it.
  const int flags = EVDNS_BASE_DISABLE_WHEN_INACTIVE;
  if (conf.empty()) {
    dns_.reset(evdns_base_new(base_.get(), flags | EVDNS_BASE_INITIALIZE_NAMESERVERS));
  } else {
    dns_.reset(evdns_base_new(base_.get(), flags));
    if (dns_ && evdns_base_resolv_conf_parse(dns_.get(), DNS_OPTIONS_ALL, conf.c_str()) != 0) {
      LOG_WARN("CNetWork::Resolver", "can not read resolver configuration ", conf);
    }
  }
  if (!dns_) LOG_ERROR("CNetWork::Resolver", "evdns_base_new failed!");
  return dns_.get();
}

ListenerCtx* CNetWork::AllocListener() {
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
  NetWork::CopyAddr(ctx->addr, addr);
  ctx->port = port;
  ctx->status = status;
  ctx->engine = this;
  ctx->user = user;
  ctx->on_close = on_close;
  ctx->on_read = on_read;
  return ctx;
}

TimerCtx* CNetWork::AllocTimer() {
  TimerCtx* ctx = new (std::nothrow) TimerCtx();
  if (!ctx) LOG_DEBUG("CNetWork::AllocTimer", "malloc failed!");
  return ctx;
}

ListenerCtx* CNetWork::FindListener(const char* func, int listener_id) {
  if (!NetWork::IdInRange(listeners_, listener_id)) {
    LOG_DEBUG(func, "id error! id:", listener_id);
    return nullptr;
  }
  ListenerCtx* ctx = listeners_[static_cast<size_t>(listener_id)].get();
  if (!ctx) LOG_DEBUG(func, "listener is null! id:", listener_id);
  return ctx;
}

ConnectorCtx* CNetWork::FindConnector(const char* func, int conn_id) {
  if (!NetWork::IdInRange(connectors_, conn_id)) {
    LOG_DEBUG(func, "id error! id:", conn_id);
    return nullptr;
  }
  ConnectorCtx* ctx = connectors_[static_cast<size_t>(conn_id)].get();
  if (!ctx) LOG_DEBUG(func, "connector is null! id:", conn_id);
  return ctx;
}

ConnectorCtx* CNetWork::FindConnection(const char* func, int conn_id, bool as_error) {
  const uint64_t shown = NetWork::AsUnsigned(conn_id);
  if (!NetWork::IdInRange(connectors_, conn_id)) {
    const uint64_t size = connectors_.size();
    if (as_error) {
      LOG_ERROR(func, "connector id error! connector id:", shown, " container:", size);
    } else {
      LOG_DEBUG(func, "connector id error! connector id:", shown, " container:", size);
    }
    return nullptr;
  }
  ConnectorCtx* ctx = connectors_[static_cast<size_t>(conn_id)].get();
  if (!ctx) {
    if (as_error) {
      LOG_ERROR(func, "connect is null! connector id:", shown);
    } else {
      LOG_DEBUG(func, "connect is null! connector id:", shown);
    }
  }
  return ctx;
}

namespace {
// Bursts smaller than this are not worth a trim.
constexpr size_t kTrimPeak = 64;
}  // namespace

// Thousands of connections leave their records, buffers and the owners'
// per-client state spread through the heap, and the allocator keeps those
// pages when they are freed: a server that once had many clients would stay
// that large for good. The heap is trimmed each time the live count has
// fallen to a quarter of its peak, and once more a second after the last
// connection of a burst has gone, when what their owners did on the way out
// is done too: a few heap walks per burst.
void CNetWork::TrimAfterClose() {
  const size_t live = connectors_.size() - 1 - free_connector_ids_.size();
  trim_peak_ = std::max(trim_peak_, live + 1);
  burst_peak_ = std::max(burst_peak_, live + 1);
  if (trim_peak_ >= kTrimPeak && live <= trim_peak_ / 4) {
    malloc_trim(0);
    trim_peak_ = live;
  }
  if (live != 0) return;
  if (burst_peak_ >= kTrimPeak && base_) {
    if (!trim_timer_) trim_timer_.reset(evtimer_new(base_.get(), &TrimHeap, nullptr));
    const timeval later = {1, 0};
    if (trim_timer_) evtimer_add(trim_timer_.get(), &later);
  }
  burst_peak_ = 0;
}

void CNetWork::TrimHeap(evutil_socket_t, short, void*) { malloc_trim(0); }

bool CNetWork::Dispatch(bool nonblock) {
  if (base_ && owns_base_) {
    event_base_loop(base_.get(), nonblock ? EVLOOP_ONCE | EVLOOP_NONBLOCK : EVLOOP_ONCE);
  }
  return true;
}

int CNetWork::CreateTimer(int interval_ms, TimerCallback callback, void* user) {
  if (!base_) {
    LOG_WARN("CNetWork::CreateTimer", "event base is null!");
    return -1;
  }
  std::unique_ptr<TimerCtx> ctx(AllocTimer());
  if (!ctx) {
    LOG_WARN("CNetWork::CreateTimer", "alloc timer memory failed!");
    return -1;
  }
  ctx->event.reset(event_new(base_.get(), -1, 0, &NetWork::on_timer, ctx.get()));
  if (!ctx->event) {
    LOG_WARN("CNetWork::CreateTimer", "alloc timer event failed!");
    return -1;
  }
  ctx->interval.tv_sec = interval_ms / 1000;
  ctx->interval.tv_usec = (interval_ms % 1000) * 1000;
  // Read the loop's time before the add, which measures the expiry from it.
  event_base_gettimeofday_cached(base_.get(), &ctx->last);
  if (event_add(ctx->event.get(), &ctx->interval) != 0) {
    LOG_WARN("CNetWork::CreateTimer", "alloc timer memory failed!");
    return -1;
  }
  const int id = static_cast<int>(timers_.size());
  ctx->id = id;
  ctx->repeat = -1;
  ctx->callback = callback;
  ctx->user = user;
  timers_.push_back(std::move(ctx));
  return id;
}

bool CNetWork::DeleteTimer(int timer_id) {
  if (!NetWork::IdInRange(timers_, timer_id)) {
    const uint64_t size = timers_.size();
    LOG_DEBUG("CNetWork::DeleteTimer", "timer id error! id:", NetWork::AsUnsigned(timer_id),
              " container:", size);
    return false;
  }
  std::unique_ptr<TimerCtx>& entry = timers_[static_cast<size_t>(timer_id)];
  if (!entry) {
    LOG_DEBUG("CNetWork::DeleteTimer", "timer hander is null! id:", NetWork::AsUnsigned(timer_id));
    return false;
  }
  // Freeing the event also removes it when pending; safe from inside the
  // timer's own callback, which re-armed it before running.
  entry.reset();
  return true;
}
