/*
 * Turns argv into a CliArgs with one index shared by two loops: the first consumes options, the
 * second joins the words left over into the command. A bare "--" or the first word that is not an
 * option ends the first loop, so later words go into the command even when they start with a dash.
 * The first unusable option stops the parse, and fields set before it keep their new values.
 */
#include "cli/cli_args.h"

#include <cstring>

namespace {

// Takes digits only, so a sign or a blank fails, and so does the nullptr of an option that ends
// the line. The limit of nine digits keeps n at 999999999 or below, which fits a 32-bit int.
// "7100" builds up as 7, 71, 710, 7100. On failure *value is left alone.
bool ParseNumber(const char* text, int low, int high, int* value) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return false;
  int n = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    n = n * 10 + (*c - '0');
  }
  if (n < low || n > high) return false;
  *value = n;
  return true;
}

}  // namespace

const char* CliUsage() {
  return "usage: workshop-cli [-h <addr>] [-p <port>] [--user <name>] [--timeout <s>]\n"
         "                    [--tls] [--ca <file>] [--cert <file> --key <file>]\n"
         "                    [<command> [<word> ...]]\n"
         "  -h <addr>       the console's address (default 127.0.0.1)\n"
         "  -p <port>       the console's port, [outer] port of workshop.ini (default 7100)\n"
         "  --user <name>   log in first (auth); the password is asked on the terminal\n"
         "                  without echo, or taken from WORKSHOP_CLI_PASSWORD\n"
         "  --timeout <s>   longest wait for the connection and for each reply (default 10)\n"
         "  --tls           the port speaks TLS ([outer] tls_cert); the server's certificate\n"
         "                  must name <addr> and chain to the system's CAs...\n"
         "  --ca <file>     ...or to this CA (PEM; implies --tls)\n"
         "  --cert <file>, --key <file>\n"
         "                  a client certificate and key (PEM), for [outer] tls_client_ca\n"
         "  --help, --version\n"
         "With a command: sends it, prints the reply; exit 0 on OK, 1 on ERR.\n"
         "Without one: an interactive prompt on a terminal (quit or Ctrl+D ends it),\n"
         "else one command per line of standard input, each reply printed.\n"
         "Exit 2: usage, connection or timeout. See docs/console.md.\n";
}

bool ParseCliArgs(int argc, char** argv, CliArgs* args, std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--") {
      // Steps over the "--" itself, which would otherwise become the first word of the command.
      ++i;
      break;
    }
    if (a == "--help") {
      args->help = true;
    } else if (a == "--version") {
      args->version = true;
    } else if (a == "-h") {
      if (value == nullptr || *value == '\0') {
        *error = "-h needs an address";
        return false;
      }
      args->host = value;
      ++i;
    } else if (a == "-p") {
      if (!ParseNumber(value, 1, 65535, &args->port)) {
        *error = "-p needs a port in 1..65535";
        return false;
      }
      ++i;
    } else if (a == "--timeout") {
      if (!ParseNumber(value, 1, 86400, &args->timeout_s)) {
        *error = "--timeout needs seconds in 1..86400";
        return false;
      }
      ++i;
    } else if (a == "--user") {
      // One word: the rest of the auth line is the password.
      if (value == nullptr || *value == '\0' || std::strpbrk(value, " \r\n") != nullptr) {
        *error = "--user needs a user name without blanks";
        return false;
      }
      args->user = value;
      ++i;
    } else if (a == "--tls") {
      args->tls = true;
    } else if (a == "--ca" || a == "--cert" || a == "--key") {
      if (value == nullptr || *value == '\0') {
        *error = a + " needs a file";
        return false;
      }
      std::string* file = a == "--ca" ? &args->ca : a == "--cert" ? &args->cert : &args->key;
      *file = value;
      // A client certificate or key switches TLS on too, not just --ca.
      args->tls = true;
      ++i;
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else {
      // A lone "-" or an empty word also ends the options. i stays on this word, so the loop below
      // starts with it.
      break;
    }
  }
  // Checked after the loop so that --key may come before --cert. --cert alone passes: StartTls
  // then reads the key from the certificate file.
  if (!args->key.empty() && args->cert.empty()) {
    *error = "--key needs --cert";
    return false;
  }
  for (; i < argc; ++i) {
    // Word boundaries are not kept: the arguments "a" and "b c" give "a b c".
    if (!args->command.empty()) args->command += ' ';
    args->command += argv[i];
  }
  return true;
}
