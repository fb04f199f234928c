// Attribute access by index and by name, and the snapshot of a 20-attribute
// object, on the process-wide pool as the server runs it (pooling off).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "interface/attr_types.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"

namespace {

// 20 saved attributes, five of each type: i0..i4, l0..l4, f0..f4, s0..s4.
struct Fixture {
  // Attributes are added type by type, so the index is 5 * t + k: integers at 0-4, 64-bit integers
  // at 5-9, floats at 10-14, strings at 15-19. The setters below and the indices in the benchmarks
  // rely on that order; "s2_attribute" (t = 3, k = 2) is index 17.
  Fixture() {
    classes.AddCreator("Bench", "TYPE_COMPONENT");
    const char* prefixes = "ilfs";
    const int types[] = {VTYPE_INT, VTYPE_INT64, VTYPE_FLOAT, VTYPE_STRING};
    for (int t = 0; t < 4; ++t) {
      for (int k = 0; k < 5; ++k) {
        const std::string name = std::string(1, prefixes[t]) + std::to_string(k) + "_attribute";
        classes.AddAttribute(0, name.c_str(), types[t], true);
      }
    }
    obj.reset(classes.Create(nullptr, 0));
    obj->SetConfig("bench.xml");
    obj->SetScript("Bench");
    for (int k = 0; k < 5; ++k) {
      obj->SetIntByIndex(k, 1000 + k);
      // 1LL << 40 does not fit in 32 bits, so these values need the full 64-bit type.
      obj->SetInt64ByIndex(5 + k, (1LL << 40) + k);
      obj->SetFloatByIndex(10 + k, 0.25f * static_cast<float>(k));
      obj->SetStringByIndex(15 + k, "a text of some twenty bytes");
    }
  }
  // Declared before obj, so it is destroyed after it: the object never outlives the class set that
  // created it.
  CClassSet classes;
  std::unique_ptr<CObject> obj;
};

void BM_SetIntByIndex(benchmark::State& state) {
  Fixture f;
  int v = 0;
  // Index 2 is "i2_attribute", the attribute the by-name variant sets, so the two differ only in
  // how it is addressed. ++v makes each value differ from the one before.
  for (auto _ : state) benchmark::DoNotOptimize(f.obj->SetIntByIndex(2, ++v));
}
BENCHMARK(BM_SetIntByIndex);

void BM_SetIntByName(benchmark::State& state) {
  Fixture f;
  int v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.obj->SetInt("i2_attribute", ++v));
}
BENCHMARK(BM_SetIntByName);

void BM_QueryIntByIndex(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.obj->QueryIntByIndex(2));
}
BENCHMARK(BM_QueryIntByIndex);

void BM_QueryIntByName(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.obj->QueryInt("i2_attribute"));
}
BENCHMARK(BM_QueryIntByName);

// A changing text gives its block back and takes a new one on every set.
void BM_SetStringByIndexChanging(benchmark::State& state) {
  Fixture f;
  const char* texts[] = {"first text value", "second text value"};
  int k = 0;
  // k is incremented before the mask, so the sets alternate texts[1], texts[0], and no set repeats
  // the text already stored.
  for (auto _ : state) benchmark::DoNotOptimize(f.obj->SetStringByIndex(17, texts[++k & 1]));
}
BENCHMARK(BM_SetStringByIndexChanging);

void BM_QueryStringByName(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.obj->QueryString("s2_attribute"));
}
BENCHMARK(BM_QueryStringByName);

void BM_Save20Attributes(benchmark::State& state) {
  Fixture f;
  std::string out;
  const bool with_engine = state.range(0) != 0;
  for (auto _ : state) {
    f.obj->Save(out, with_engine);
    benchmark::DoNotOptimize(out.data());
  }
  // Read after the timed loop, so the label gives the size left by the last Save.
  state.SetLabel(std::to_string(out.size()) + " bytes");
}
// Arg(0) runs Save with with_engine false, Arg(1) with it true.
BENCHMARK(BM_Save20Attributes)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
