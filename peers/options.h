// Command line of workshop-peers.
// Thread: the main thread only.
#pragma once

#include <string>
#include <vector>

struct PeerLine {
  int id = 0;
  std::string config;
};

struct PeersOptions {
  std::string addr = "127.0.0.1";
  // 0 takes a free port; the chosen one is printed at start.
  int reg_port = 7200;
  int manager_port = 7201;
  // Sent in answer to every LoadLine_Request, in this order.
  std::vector<PeerLine> lines;
  // Both services speak TLS with this certificate and key (PEM); neither:
  // plain TCP.
  std::string tls_cert;
  std::string tls_key;
  // Non-empty: each workshop also gets a line of its own, whose id is the
  // server id it asked with, with this configuration (a plant of many
  // workshops under one manager).
  std::string own_line_config;
};

// What the command line asks for besides running.
enum class PeersAction { kRun, kHelp, kVersion };

// False with a reason in `error` for an unknown option or a bad value;
// `action` says whether --help or --version came first.
bool ParseOptions(int argc, char** argv, PeersOptions* options, PeersAction* action,
                  std::string* error);
const char* UsageText();
