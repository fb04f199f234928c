// The one-second tick's cache work on the main thread: 10,000 cached
// objects of a machine-like class (six saved attributes), of which 1,000
// changed since the last tick; the tick queues one snapshot for each to a
// running writer (into a temporary directory). Target: under 5 ms a tick.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/null_logic.h"
#include "interface/attr_types.h"
#include "interface/i_logic_event.h"
#include "server/core/operate_core.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "server/workshop.h"
#include "server/writer/files_manage.h"

namespace {

// Polls the writer once a millisecond and returns only when it reports idle; there is no timeout,
// so a writer that never goes idle blocks the benchmark here.
void WaitForWriter() {
  while (!CFilesManage::InstanceIdle()) usleep(1000);
}

void BM_TickWithChangedObjects(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  const int changed = static_cast<int>(state.range(1));
  // mkdtemp fills in the X's in place, so from then on this array holds the real path that chdir
  // enters and remove_all deletes.
  char pattern[] = "/tmp/workshop_writer_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  // The working directory belongs to the whole process, so the old one is kept to go back to
  // before the temporary one is removed.
  char old_cwd[PATH_MAX];
  if (getcwd(old_cwd, sizeof(old_cwd)) == nullptr || chdir(pattern) != 0) {
    state.SkipWithError("chdir failed");
    return;
  }
  std::filesystem::create_directory("cache_obj");
  CFilesManage* files = CFilesManage::Instance();
  files->SetName("bench");
  files->StartThread();
  {
    // Destruction runs in reverse order: the factory goes before the server, and the server before
    // logic. The block closes before StopAndJoin, so the writer outlives the server that was given
    // its pointer.
    NullLogic logic;
    WorkshopOptions options;
    options.file_writer = files;
    CWorkshop server(&logic, options);
    CClassSet& classes = server.GetClassSet();
    classes.AddCreator("Machine", "TYPE_COMPONENT");
    int machine = -1;
    classes.GetIndex("Machine", machine);
    classes.AddAttribute(machine, "ID", VTYPE_STRING, true);
    classes.AddAttribute(machine, "Name", VTYPE_STRING, true);
    classes.AddAttribute(machine, "State", VTYPE_INT, true);
    classes.AddAttribute(machine, "Power", VTYPE_INT, true);
    classes.AddAttribute(machine, "Rate", VTYPE_FLOAT, true);
    classes.AddAttribute(machine, "RunSeconds", VTYPE_INT64, true);
    CLineFactory factory(&server, nullptr, &classes);
    std::vector<CObject*> all;
    for (int i = 0; i < objects; ++i) {
      const std::string name = "machine" + std::to_string(i);
      CObject* object = factory.Create(name.c_str(), "Machine");
      object->SetConfig("machine_press.xml");
      object->SetString("ID", name.c_str());
      object->SetString("Name", "Hydraulic press");
      object->SetInt("Power", 75);
      object->SetFloat("Rate", 1.5f);
      CLineFactory::SaveToCache(object->GetLineId(), object, files);
      all.push_back(object);
    }
    WaitForWriter();
    server.core()->SetFactory(&factory);
    server.SetState(kStateOpen);
    // The first tick looks each object's file up once; later ones know it.
    for (int i = 0; i < objects; ++i) all[static_cast<size_t>(i)]->SetInt("State", 1);
    server.core()->WriteChangedObjects();
    WaitForWriter();

    int round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      ++round;
      for (int i = 0; i < changed; ++i) {
        // With 10,000 objects and 1,000 changes, i * 7 reaches at most 6,993, so a round picks no
        // object twice: round 1 takes 1, 8, 15 up to 6,994. An object count divisible by 7 could
        // repeat some.
        CObject* object = all[static_cast<size_t>((i * 7 + round) % objects)];
        // The round number grows, so an object picked again gets a new value; over 50 rounds it
        // also never equals the initial 75.
        object->SetInt("Power", round);
        object->SetInt64("RunSeconds", 1000LL * round);
      }
      state.ResumeTiming();
      // Only this call is timed. The writer drains with the clock paused, so each tick starts with
      // an idle writer.
      server.core()->WriteChangedObjects();
      state.PauseTiming();
      WaitForWriter();
      state.ResumeTiming();
    }
    // The factory is destroyed before the server, so the core must let go of its pointer first.
    server.core()->SetFactory(nullptr);
  }
  files->StopAndJoin();
  if (chdir(old_cwd) != 0) state.SkipWithError("chdir back failed");
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  state.counters["snapshots_per_tick"] = changed;
}
// Arguments are objects, then changes per tick.
BENCHMARK(BM_TickWithChangedObjects)
    ->Args({10000, 1000})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
