/*
 * Decides from the command line whether the server starts: the result is an exit code once an
 * answer or a refusal has been printed, or -1 with the options left in ServerArgs. Password
 * hashing is tried first, because its operands would be refused as start options. Then come the
 * words that must stand alone, and last a loop that takes the start options in any order and stops
 * at the first word it cannot use. Requested results go to `out`, prompts and refusals to `err`,
 * so redirected output holds just the result.
 */
#include "server/server_args.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "server/version.h"

namespace {

// One line of standard input, without its line end; echo is off while it
// is typed on a terminal.
bool ReadPassword(std::FILE* err, std::string* password) {
  const bool tty = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fputs("Password: ", err);
    std::fflush(err);
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before echo went off
    // do not end up in the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  password->clear();
  int c;
  bool got = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    got = true;
    if (c == '\n') break;
    password->push_back(static_cast<char>(c));
  }
  // Input with CRLF line ends leaves a carriage return behind the text: "abc\r\n" must give "abc",
  // or the hash would be of another password.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", err);
  }
  // An empty line also gives true; false means the input ended before a single character. The
  // caller therefore tests for an empty password separately.
  return got;
}

// `workshop --hash-password [<user> <role>]`: the users file line (or only
// the hash) for the password read from standard input.
int HashPassword(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // The program name and the option count too: 2 asks for the bare hash, 4 adds user and role. A
  // user without a role (3) is refused.
  if (argc != 2 && argc != 4) {
    std::fprintf(err, "usage: workshop --hash-password [<user> <read|operate|admin>]\n");
    return kBadArgumentsExit;
  }
  std::string prefix;
  if (argc == 4) {
    const std::string user = argv[2], role = argv[3];
    // Spaces separate the fields of the printed line, so whitespace inside the name would shift
    // the role and the hash.
    if (user.empty() || user.find_first_of(" \t\r\n") != std::string::npos || user[0] == '#') {
      std::fprintf(err, "workshop: a user name is one word, not starting with '#'\n");
      return kBadArgumentsExit;
    }
    if (role != "read" && role != "operate" && role != "admin") {
      std::fprintf(err, "workshop: the role is read, operate or admin\n");
      return kBadArgumentsExit;
    }
    prefix = user + " " + role + " ";
  }
  std::string password;
  // sodium_init gives 1 when the library is already initialised, so just a negative result is a
  // failure. It comes first so that nothing is read when hashing could not follow.
  if (sodium_init() < 0 || !ReadPassword(err, &password) || password.empty()) {
    std::fprintf(err, "workshop: no password given\n");
    return kBadArgumentsExit;
  }
  // The resulting text carries its own random salt and cost limits, so the same password gives a
  // different line on each run.
  char hash[crypto_pwhash_STRBYTES];
  const bool made =
      crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0;
  // Done before `made` is tested, so that success and failure both pass through it. Index 0 exists
  // because an empty password was refused above.
  sodium_memzero(&password[0], password.size());
  if (!made) {
    std::fprintf(err, "workshop: the hash could not be made (out of memory?)\n");
    return 1;
  }
  std::fprintf(out, "%s%s\n", prefix.c_str(), hash);
  return 0;
}

}  // namespace

// The exit codes are spelled out in the text, so a change to kBadArgumentsExit has to be repeated
// here.
const char* ServerUsageText() {
  return "usage: workshop [--config <file>] [--chdir <dir>] [--check | -t]\n"
         "       workshop --help | --version\n"
         "       workshop --hash-password [<user> <role>]\n"
         "Starts the workshop server. It reads workshop.ini beside its executable (or\n"
         "the --config file), loads event_logic.so from its executable's directory,\n"
         "and keeps its files (log/, cache_obj/, order_id/, crash dumps) in the\n"
         "current directory (or the --chdir one).\n"
         "  --config <file>  the INI file to read; its relative paths are taken from\n"
         "                   the file's own directory\n"
         "  --chdir <dir>    the run directory, entered before anything is read\n"
         "  --check, -t      read the configuration, the class definitions, the\n"
         "                   resource files, Order.file and the cache, load the logic\n"
         "                   module, print \"configuration ok\" or every problem found,\n"
         "                   and exit; nothing is written\n"
         "  --help           print this text and exit\n"
         "  --version        print the version and exit\n"
         "  --hash-password [<user> <role>]\n"
         "                   read a password from standard input and print the line\n"
         "                   of the users file ([console] users) for it, or only its\n"
         "                   hash (docs/security.md)\n"
         "Exit codes: 0 --help, --version, a configuration --check found sound;\n"
         "1 the end of a run (an orderly stop on SIGINT, SIGTERM or SIGQUIT, or a\n"
         "crash, each with a dump); 2 a refused command line, a failed start, or\n"
         "problems found by --check.\n"
         "Documentation: docs/operations.md (signals, dumps, logs) and\n"
         "docs/configuration.md (workshop.ini), installed in /usr/share/doc/workshop.\n";
}

int HandleServerArgs(int argc, char** argv, std::FILE* out, std::FILE* err, ServerArgs* args) {
  if (argc >= 2 && std::string(argv[1]) == "--hash-password") {
    return HashPassword(argc, argv, out, err);
  }
  if (argc == 2) {
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::fputs(ServerUsageText(), out);
      return 0;
    }
    if (arg == "--version") {
      std::fprintf(out, "%s\n", VersionText("workshop").c_str());
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check" || arg == "-t") {
      args->check = true;
      continue;
    }
    std::string* value = arg == "--config"  ? &args->config
                         : arg == "--chdir" ? &args->chdir
                                            : nullptr;
    // An empty value is refused like a missing one, because an empty field in ServerArgs stands
    // for the default. When an option is repeated, the last value wins.
    if (value != nullptr && i + 1 < argc && argv[i + 1][0] != '\0') {
      *value = argv[++i];
      continue;
    }
    if (value != nullptr) {
      std::fprintf(err, "workshop: %s needs a value\n%s", argv[i], ServerUsageText());
      return kBadArgumentsExit;
    }
    // --help and --version stand alone: with anything after them the first
    // extra word is the one refused.
    const bool alone = arg == "--help" || arg == "-h" || arg == "--version";
    // `--help --check` names --check as the unexpected word, while `--check --help` names --help,
    // as nothing follows it.
    std::fprintf(err, "workshop: unexpected argument: %s\n%s",
                 alone && i + 1 < argc ? argv[i + 1] : argv[i], ServerUsageText());
    return kBadArgumentsExit;
  }
  // Also reached with no arguments at all; -1 cannot be confused with the exit codes 0, 1 and 2
  // returned above.
  return -1;
}
