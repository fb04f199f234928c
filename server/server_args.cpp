#include "server/server_args.h"

#include <string>

#include "server/version.h"

const char* ServerUsageText() {
  return "usage: workshop [--config <file>] [--chdir <dir>] [--check | -t]\n"
         "       workshop --help | --version\n"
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
         "Exit codes: 0 --help, --version, a configuration --check found sound;\n"
         "1 the end of a run (an orderly stop on SIGINT, SIGTERM or SIGQUIT, or a\n"
         "crash, each with a dump); 2 a refused command line, a failed start, or\n"
         "problems found by --check.\n"
         "Documentation: docs/operations.md (signals, dumps, logs) and\n"
         "docs/configuration.md (workshop.ini), installed in /usr/share/doc/workshop.\n";
}

int HandleServerArgs(int argc, char** argv, std::FILE* out, std::FILE* err, ServerArgs* args) {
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
    std::fprintf(err, "workshop: unexpected argument: %s\n%s",
                 alone && i + 1 < argc ? argv[i + 1] : argv[i], ServerUsageText());
    return kBadArgumentsExit;
  }
  return -1;
}
