// The command line of workshop-cli: where the console is and what to send.
// Thread: any (plain parsing, no state).
#pragma once

#include <string>

struct CliArgs {
  std::string host = "127.0.0.1";
  int port = 7100;
  int timeout_s = 10;  // longest wait for a connection or for one reply
  std::string user;    // --user: log in with `auth` before the first command
  bool tls = false;    // --tls (or --ca): the port speaks TLS
  std::string ca;      // --ca: the CA the server's certificate must chain to
  std::string cert;    // --cert, --key: a client certificate, when asked for
  std::string key;
  std::string command;  // the words after the options, joined by blanks
  bool help = false;
  bool version = false;
};

// Fills `args` from argv; false with `*error` set when the line is unusable.
bool ParseCliArgs(int argc, char** argv, CliArgs* args, std::string* error);

// The usage text, ending in a line break.
const char* CliUsage();
