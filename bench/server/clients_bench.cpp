// Throughput of the client line cutter: bytes per second through
// CClients::ReceiveData for short and long lines, delivered in 64 KiB reads
// as the engine hands them over.
#include <benchmark/benchmark.h>

#include <string>

#include "server/front/clients/clients.h"

namespace {

class CountingHandler : public IClientLineHandler {
 public:
  bool ProcessMsg(int, const char*, int len) override {
    bytes += len;
    return true;
  }
  long long bytes = 0;
};

void BM_ReceiveData(benchmark::State& state) {
  const size_t line_len = static_cast<size_t>(state.range(0));
  std::string stream;
  const std::string line = std::string(line_len - 2, 'x') + "\r\n";
  while (stream.size() + line.size() <= 65536) stream += line;

  CountingHandler handler;
  CClients clients(&handler);
  clients.AddClient(1, "127.0.0.1", 5000);
  for (auto _ : state) {
    clients.ReceiveData(1, stream.data(), static_cast<int>(stream.size()));
  }
  benchmark::DoNotOptimize(handler.bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReceiveData)->Arg(32)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
