/*
 * Turns the command line of workshop-peers into a PeersOptions and an action. ParseOptions walks
 * the arguments once from left to right, passes numeric values through ParseInt, and stops at the
 * first error or at a help or version request. Options seen before the stop stay written, so after
 * a false return the caller should use just the error text.
 */
#include "peers/options.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The whole text must be a decimal number in [min, max]: strtol stops at the first character it
// can't use, so "7200x" leaves `end` at the 'x' and is refused, and "" leaves `end == text`. `out`
// keeps its old value on failure.
bool ParseInt(const char* text, int min, int max, int* out) {
  // strtol sets errno on overflow but doesn't clear it on success, so a stale value would fail a
  // good number.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

// The defaults are repeated here as plain text; a change to those in PeersOptions has to be made
// here too.
const char* UsageText() {
  return "usage: workshop-peers [--addr ADDR] [--reg-port PORT] [--manager-port PORT]\n"
         "                      [--line ID CONFIG]... [--own-line CONFIG]\n"
         "                      [--tls-cert FILE --tls-key FILE]\n"
         "  --addr          listen address of both services, reported as the manager's\n"
         "                  address (default 127.0.0.1)\n"
         "  --reg-port      registration service port (default 7200; 0 picks one)\n"
         "  --manager-port  manager port (default 7201; 0 picks one)\n"
         "  --line          a production line the manager hands out: its id and its\n"
         "                  configuration name; repeat for more lines\n"
         "  --own-line      also hand each workshop a line of its own: its id is the\n"
         "                  workshop's server id, CONFIG its configuration\n"
         "  --tls-cert      both services speak TLS with this certificate (PEM)...\n"
         "  --tls-key       ...and this key (PEM); the two go together\n"
         "  --help          print this text and exit\n"
         "  --version       print the version and exit\n";
}

bool ParseOptions(int argc, char** argv, PeersOptions* options, PeersAction* action,
                  std::string* error) {
  *action = PeersAction::kRun;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const int left = argc - i - 1;
    if (arg == "--help" || arg == "-h") {
      *action = PeersAction::kHelp;
      // Returns at once: later arguments are not looked at and the TLS pair check is skipped, but
      // a bad option before this one has already failed.
      return true;
    }
    if (arg == "--version") {
      *action = PeersAction::kVersion;
      return true;
    }
    if (arg == "--addr" && left >= 1) {
      options->addr = argv[++i];
    } else if (arg == "--reg-port" && left >= 1) {
      if (!ParseInt(argv[++i], 0, 65535, &options->reg_port)) {
        *error = "bad port: " + std::string(argv[i]);
        return false;
      }
    } else if (arg == "--manager-port" && left >= 1) {
      if (!ParseInt(argv[++i], 0, 65535, &options->manager_port)) {
        *error = "bad port: " + std::string(argv[i]);
        return false;
      }
    } else if (arg == "--tls-cert" && left >= 1) {
      options->tls_cert = argv[++i];
    } else if (arg == "--tls-key" && left >= 1) {
      options->tls_key = argv[++i];
    } else if (arg == "--own-line" && left >= 1) {
      options->own_line_config = argv[++i];
    } else if (arg == "--line" && left >= 2) {
      PeerLine line;
      if (!ParseInt(argv[++i], INT32_MIN, INT32_MAX, &line.id)) {
        *error = "bad line id: " + std::string(argv[i]);
        return false;
      }
      line.config = argv[++i];
      // Repeats add up here, duplicates included, whereas a repeated single-value option keeps its
      // last value.
      options->lines.push_back(line);
    } else {
      *error = "unknown option or missing value: " + arg;
      return false;
    }
  }
  // Checked after the loop because the two may come in either order. CPeers::Open relies on it and
  // tests the certificate alone.
  if (options->tls_cert.empty() != options->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  return true;
}
