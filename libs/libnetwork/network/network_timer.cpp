// CNetWork: repeating timers, their creation, expiry and deletion.
#include <event2/event.h>

#include <memory>
#include <utility>

#include "base/log.h"
#include "network/cnetwork.h"
#include "network/network_ctx.h"
#include "network/network_ids.h"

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
  // The loop's time, read before the add measures the expiry from it. Inside
  // a callback both are the loop's cached time; between passes this reads the
  // precise wall clock and the add libevent's coarse monotonic clock, so the
  // first report may fall short of the interval by less than one tick of it.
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
  if (!NetWork::FindRecord(timers_, timer_id, "CNetWork::DeleteTimer", NetWork::kTimerLookup)) {
    return false;
  }
  // Freeing the event also removes it when pending; safe from inside the
  // timer's own callback, which re-armed it before running.
  timers_[static_cast<size_t>(timer_id)].reset();
  return true;
}

void NetWork::on_timer(evutil_socket_t, short, void* arg) {
  TimerCtx* ctx = static_cast<TimerCtx*>(arg);
  if (!ctx) {
    LOG_ERROR("NetWork::on_timer", "ctx is null!");
    return;
  }
  // The loop's cached time, which the expiry was measured against, so a
  // report does not come out shorter than the interval however long the
  // callbacks before this one took. (libevent keeps it as its coarse
  // monotonic clock plus an offset to the wall clock that it re-measures
  // every five seconds; a report that spans a new offset may be short by
  // less than one tick of that clock.)
  timeval now;
  event_base_gettimeofday_cached(event_get_base(ctx->event.get()), &now);
  long seconds = now.tv_sec - ctx->last.tv_sec;
  long micros = now.tv_usec - ctx->last.tv_usec;
  if (micros < 0) {
    seconds -= 1;
    micros += 1000000;
  }
  const float elapsed = static_cast<float>(seconds) + static_cast<float>(micros) / 1000000.0f;
  ctx->last = now;
  // Re-armed before the callback, so the callback may delete its own timer.
  if (ctx->repeat == -1 && event_add(ctx->event.get(), &ctx->interval) != 0) {
    ctx->event.reset();
    LOG_WARN("NetWork::on_timer", "alloc timer memory failed!");
  }
  if (ctx->callback) ctx->callback(ctx->user, ctx->id, elapsed);
}
