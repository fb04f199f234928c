// workshop-peers: plays the registration service and the manager of a
// workshop server for local runs, demos and the integration tests.
#include <signal.h>

#include <cstdio>
#include <string>

#include "peers/options.h"
#include "peers/peers.h"
#include "server/version.h"

int main(int argc, char** argv) {
  PeersOptions options;
  PeersAction action = PeersAction::kRun;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &action, &error)) {
    std::fprintf(stderr, "workshop-peers: %s\n%s", error.c_str(), UsageText());
    return 2;
  }
  if (action == PeersAction::kHelp) {
    std::printf("%s", UsageText());
    return 0;
  }
  if (action == PeersAction::kVersion) {
    std::printf("%s\n", VersionText("workshop-peers").c_str());
    return 0;
  }
  // A workshop that goes away while an answer is being written must not end
  // this process.
  signal(SIGPIPE, SIG_IGN);
  CPeers peers(options);
  if (!peers.Open()) return 1;
  peers.Run();
  return 0;
}
