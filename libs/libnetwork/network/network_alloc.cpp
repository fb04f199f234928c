// Memory the engine gives back to the system: libevent's small blocks kept
// in a region of their own, and the heap trimmed after a burst of connections
// has closed.
#include "network/network_alloc.h"

#include <event2/event.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "network/cnetwork.h"

#if defined(__SANITIZE_ADDRESS__)
#define NETWORK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETWORK_SANITIZED 1
#endif
#endif

#ifndef NETWORK_SANITIZED
namespace {

// Block sizes are multiples of kClassBytes up to kSmallMax; each size class
// has a fixed share of the region, so a block's class follows from its
// address and needs no header.
constexpr size_t kClassBytes = 16;
constexpr size_t kSmallMax = 64;
constexpr size_t kClasses = kSmallMax / kClassBytes;
// Reserved address space; only the pages in use are resident.
constexpr size_t kClassRegion = size_t{16} << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  std::mutex lock;
  char* base = nullptr;
  size_t carved[kClasses] = {};
  FreeBlock* free_list[kClasses] = {};
};

Pool g_pool;

size_t ClassSize(size_t cls) { return (cls + 1) * kClassBytes; }

bool InPool(const void* p) {
  const char* c = static_cast<const char*>(p);
  return g_pool.base != nullptr && c >= g_pool.base && c < g_pool.base + kClasses * kClassRegion;
}

size_t ClassOf(const void* p) {
  return static_cast<size_t>(static_cast<const char*>(p) - g_pool.base) / kClassRegion;
}

void* PoolMalloc(size_t n) {
  if (n == 0 || n > kSmallMax) return std::malloc(n);
  const size_t cls = (n - 1) / kClassBytes;
  {
    std::lock_guard<std::mutex> guard(g_pool.lock);
    if (FreeBlock* block = g_pool.free_list[cls]) {
      g_pool.free_list[cls] = block->next;
      return block;
    }
    if (g_pool.carved[cls] + ClassSize(cls) <= kClassRegion) {
      void* block = g_pool.base + cls * kClassRegion + g_pool.carved[cls];
      g_pool.carved[cls] += ClassSize(cls);
      return block;
    }
  }
  return std::malloc(n);  // the class's share is used up
}

void PoolFree(void* p) {
  if (!InPool(p)) {
    std::free(p);
    return;
  }
  const size_t cls = ClassOf(p);
  std::lock_guard<std::mutex> guard(g_pool.lock);
  FreeBlock* block = static_cast<FreeBlock*>(p);
  block->next = g_pool.free_list[cls];
  g_pool.free_list[cls] = block;
}

void* PoolRealloc(void* p, size_t n) {
  if (p == nullptr) return PoolMalloc(n);
  if (!InPool(p)) return std::realloc(p, n);
  const size_t old_size = ClassSize(ClassOf(p));
  if (n != 0 && n <= old_size) return p;
  void* bigger = PoolMalloc(n);
  if (bigger == nullptr) return nullptr;
  std::memcpy(bigger, p, old_size < n ? old_size : n);
  PoolFree(p);
  return bigger;
}

}  // namespace
#endif

void NetWork::InstallSmallBlockPool() {
#ifndef NETWORK_SANITIZED
  static std::once_flag once;
  std::call_once(once, [] {
    void* region = mmap(nullptr, kClasses * kClassRegion, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;
    g_pool.base = static_cast<char*>(region);
    // Blocks libevent took from malloc before this are not in the region,
    // so they still go back to free.
    event_set_mem_functions(&PoolMalloc, &PoolRealloc, &PoolFree);
  });
#endif
}

namespace {
// Bursts smaller than this are not worth a trim.
constexpr size_t kTrimPeak = 64;
// Unread output given up by closed connections past which the heap is
// trimmed whatever their number: a few peers that never read can leave
// gigabytes behind.
constexpr size_t kTrimOutput = 16 << 20;
}  // namespace

// Thousands of connections leave their records, buffers and the owners'
// per-client state spread through the heap, and the allocator keeps those
// pages when they are freed: a server that once had many clients would stay
// that large for good. The heap is trimmed each time the live count has
// fallen to a quarter of its peak, and once more a second after the last
// connection of a burst has gone, when what their owners did on the way out
// is done too: a few heap walks per burst. Output left unread is counted
// apart: once closed connections have given up kTrimOutput of it, the heap
// is trimmed at once, so at most one walk per kTrimOutput freed.
void CNetWork::TrimAfterClose(size_t output_bytes) {
  const size_t live = connectors_.size() - 1 - free_connector_ids_.size();
  trim_peak_ = std::max(trim_peak_, live + 1);
  burst_peak_ = std::max(burst_peak_, live + 1);
  closed_output_ += output_bytes;
  if ((trim_peak_ >= kTrimPeak && live <= trim_peak_ / 4) || closed_output_ >= kTrimOutput) {
    // A timer due at once runs after the events active now, among them the
    // finalizing of every bufferevent freed in this pass: the trim comes
    // once libevent has freed their buffers.
    if (!trim_soon_ && base_) trim_soon_.reset(evtimer_new(base_.get(), &TrimHeap, nullptr));
    const timeval now = {0, 0};
    if (!trim_soon_ || evtimer_add(trim_soon_.get(), &now) != 0) {
      malloc_trim(0);
    }
    trim_peak_ = live;
    closed_output_ = 0;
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
