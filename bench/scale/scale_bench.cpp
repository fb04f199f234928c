// Costs that must not grow with the workshop: finding an object by name at
// 10,000 / 100,000 / 1,000,000 objects, adding 100,000 named timers, and one
// tick that runs 100,000 of them, through the console module's callback as
// the server runs it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interface/attr_types.h"
#include "logic/console/console.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "server/services/timer.h"
#include "tests/console/fake_core.h"

namespace {

// One factory of `count` objects named o0, o1, ... of a class with an
// integer attribute, as a line holds them.
struct Line {
  explicit Line(int count) : factory(nullptr, nullptr, &classes) {
    classes.AddCreator("Machine", "TYPE_COMPONENT");
    classes.AddAttribute(0, "Power", VTYPE_INT, true);
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      names.push_back("o" + std::to_string(i));
      factory.Create(names.back().c_str(), "Machine")->SetIntByIndex(0, i);
    }
  }
  CClassSet classes;
  CLineFactory factory;
  std::vector<std::string> names;
};

// What `geti <name> Power` costs the object model: the name, the object, the
// attribute, on names drawn at random (so the large tables miss the caches
// as a real load does).
void BM_FindAndGet(benchmark::State& state) {
  Line line(static_cast<int>(state.range(0)));
  std::mt19937 random(7);
  std::vector<const char*> order;
  for (int i = 0; i < 1 << 16; ++i) {
    order.push_back(line.names[random() % line.names.size()].c_str());
  }
  size_t k = 0;
  for (auto _ : state) {
    CObject* object = line.factory.FindObj(order[k++ & 0xFFFF]);
    benchmark::DoNotOptimize(object->QueryInt("Power"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindAndGet)->Arg(10000)->Arg(100000)->Arg(1000000);

// The name lookup alone.
void BM_GetObjIndex(benchmark::State& state) {
  Line line(static_cast<int>(state.range(0)));
  std::mt19937 random(7);
  std::vector<const char*> order;
  for (int i = 0; i < 1 << 16; ++i) {
    order.push_back(line.names[random() % line.names.size()].c_str());
  }
  size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(line.factory.GetObjIndex(order[k++ & 0xFFFF]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetObjIndex)->Arg(10000)->Arg(100000)->Arg(1000000);

// The console's core: timers go to a real table.
class TimerCore : public FakeCore {
 public:
  explicit TimerCore(CTimer* timers) : timers_(timers) {}
  bool AddTimer(const char* timer, TimerFunc func, const char* id, unsigned interval_ms,
                int count) override {
    return timers_->Add(timer, func, id, interval_ms, count);
  }
  bool HasTimer(const char* timer) override { return timers_->Exists(timer); }

 private:
  CTimer* timers_;
};

constexpr int kTimers = 100000;

// 100,000 `timer` requests to the console, each a new name (the table checks
// every name against the live ones): the whole batch per iteration.
void BM_AddTimers(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t now = 0;
    auto timers = std::make_unique<CTimer>(nullptr, [&now] { return now; });
    TimerCore core(timers.get());
    CConsole console;
    state.ResumeTiming();
    for (int i = 0; i < kTimers; ++i) {
      console.Execute(&core, 1, "timer t" + std::to_string(i) + " x 1000 0");
    }
    state.PauseTiming();
    if (timers->LiveCount() != kTimers) state.SkipWithError("a timer was refused");
    timers.reset();  // its teardown is not an add
    state.ResumeTiming();
  }
  state.counters["timers"] = kTimers;
}
BENCHMARK(BM_AddTimers)->Unit(benchmark::kMillisecond)->Iterations(3);

// One tick of the table with 100,000 timers of 1,000 ms, every one due, each
// run through the console's callback (no client watching, as on a server
// nobody looks at).
void BM_TickOf100000Timers(benchmark::State& state) {
  uint32_t now = 0;
  CTimer timers(nullptr, [&now] { return now; });
  TimerCore core(&timers);
  CConsole console;
  for (int i = 0; i < kTimers; ++i) {
    console.Execute(&core, 1, "timer t" + std::to_string(i) + " x 1000 0");
  }
  for (auto _ : state) {
    now += 1000;
    timers.Update();
  }
  state.counters["timers"] = kTimers;
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_TickOf100000Timers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
