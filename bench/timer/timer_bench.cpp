// The server tick's timer walk and the order-id draw.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/services/orderid.h"
#include "server/services/timer.h"

namespace {

int Noop(ILogicCore*, const char*, const char*, unsigned) { return 0; }

// 10,000 live timers in 100 interval groups; state.range(0) of them (one
// group of interval 1 ms) are due at every tick, the rest never are.
void BM_TimerUpdate(benchmark::State& state) {
  constexpr int kTimers = 10000;
  constexpr int kGroups = 100;
  const int due = static_cast<int>(state.range(0));
  uint32_t now = 0;
  CTimer timer(nullptr, [&now] { return now; });
  int added = 0;
  for (int i = 0; i < due; ++i, ++added) {
    timer.Add(("due" + std::to_string(i)).c_str(), &Noop, "", 1, 0);
  }
  for (int i = 0; added < kTimers; ++i, ++added) {
    const uint32_t interval = 0x7FFFFFFFu - static_cast<uint32_t>(i % kGroups);
    timer.Add(("idle" + std::to_string(i)).c_str(), &Noop, "", interval, 0);
  }
  for (auto _ : state) {
    ++now;
    timer.Update();
  }
  state.counters["groups"] = static_cast<double>(timer.group_count());
  state.SetItemsProcessed(state.iterations() * due);
}
BENCHMARK(BM_TimerUpdate)->Arg(0)->Arg(100);

// Draws round-robin over state.range(0) lines (into a temporary directory);
// one draw in a thousand per line writes and syncs the file of marks.
void BM_GetOrderId(benchmark::State& state) {
  char pattern[] = "/tmp/workshop_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const int lines = static_cast<int>(state.range(0));
  {
    COrderId ids;
    ids.SetRoot(pattern);
    ids.Init();
    int line = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(ids.GetOrderId("ORD", line));
      if (++line == lines) line = 0;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOrderId)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
