#include "server/server_args.h"

#include <string>

#include "server/version.h"

const char* ServerUsageText() {
  return "usage: workshop [--help | --version]\n"
         "Starts the workshop server when given no arguments. It reads workshop.ini\n"
         "and loads event_logic.so from its executable's directory, and keeps its\n"
         "files (log/, cache_obj/, order_id/, crash dumps) in the current directory.\n"
         "  --help     print this text and exit\n"
         "  --version  print the version and exit\n";
}

int HandleServerArgs(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc <= 1) return -1;
  const std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(ServerUsageText(), out);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fprintf(out, "%s\n", VersionText("workshop").c_str());
    return 0;
  }
  // --help and --version stand alone: with anything after them the first
  // extra word is the one refused.
  const bool known = arg == "--help" || arg == "-h" || arg == "--version";
  std::fprintf(err, "workshop: unexpected argument: %s\n%s", known ? argv[2] : argv[1],
               ServerUsageText());
  return kBadArgumentsExit;
}
