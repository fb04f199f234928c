// SendData cost on a connected loopback pair inside one engine: the sender
// queues client lines (message + CR LF), the receiving side drains them.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <string>

#include "network/cnetwork.h"

namespace {

// Engine passes between batches of sends keep the output buffer bounded,
// as the 1 ms main loop does.
constexpr int kSendsPerPass = 256;
constexpr int kSetupPasses = 100000;

struct Pair {
  CNetWork net;
  int out = -1;
  int in = -1;
  size_t received = 0;

  static void OnAccept(void* user, int, int conn_id, const char*, uint32_t) {
    static_cast<Pair*>(user)->in = conn_id;
  }
  static void OnRead(void* user, int, const char*, int len) {
    static_cast<Pair*>(user)->received += static_cast<size_t>(len);
  }

  // False when the loopback pair cannot be set up.
  bool Open() {
    const int listener = net.StartServer("127.0.0.1", 0, &OnAccept, nullptr, &OnRead, this);
    if (listener < 0) return false;
    out = net.ConnectServer("127.0.0.1", static_cast<uint32_t>(net.GetServerPort(listener)),
                            nullptr, nullptr, nullptr, this);
    for (int i = 0; i < kSetupPasses && (in < 0 || net.GetConnectorStatus(out) != 2); ++i) {
      net.Dispatch(true);
    }
    return in > 0 && net.GetConnectorStatus(out) == 2;
  }
  // Runs passes until everything sent so far has arrived.
  void Drain(size_t sent) {
    for (int i = 0; i < kSetupPasses && received < sent; ++i) net.Dispatch(true);
  }
};

void RunSends(benchmark::State& state, int parts) {
  signal(SIGPIPE, SIG_IGN);
  Pair pair;
  if (!pair.Open()) {
    state.SkipWithError("loopback pair not connected");
    return;
  }
  char message[32];
  memset(message, 'm', sizeof(message));
  const char crlf[2] = {'\r', '\n'};
  char line[34];
  memcpy(line, message, 32);
  memcpy(line + 32, crlf, 2);
  size_t sent = 0;
  int batch = 0;
  for (auto _ : state) {
    const bool ok = parts == 2 ? pair.net.SendData(pair.out, message, 32, crlf, 2)
                               : pair.net.SendData(pair.out, line, 34);
    benchmark::DoNotOptimize(ok);
    sent += 34;
    if (++batch == kSendsPerPass) {
      batch = 0;
      pair.net.Dispatch(true);
    }
  }
  // Outside the timed loop.
  pair.Drain(sent);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  if (pair.received != sent) state.SkipWithError("bytes lost");
}

// The client-line path: message and CR LF joined in one evbuffer, one write.
void BM_SendDataTwoBuffers(benchmark::State& state) { RunSends(state, 2); }
// Baseline: the same 34 bytes as one buffer.
void BM_SendDataOneBuffer(benchmark::State& state) { RunSends(state, 1); }

BENCHMARK(BM_SendDataTwoBuffers);
BENCHMARK(BM_SendDataOneBuffer);

}  // namespace

BENCHMARK_MAIN();
