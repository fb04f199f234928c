// Entry function of the workshop server: reads the command line (or runs
// the configuration check instead of a start), prepares the working
// directories, starts the file writer, installs the crash reporter and the
// signal handling, then drives the whole server from one loop on the main
// thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/local_time.h"
#include "base/log.h"
#include "network/network.h"
#include "server/config_check.h"
#include "server/crash/crash_reporter.h"
#include "server/orderly_stop.h"
#include "server/server_args.h"
#include "server/signal_actions.h"
#include "server/stall_watch.h"
#include "server/workshop.h"
#include "server/writer/cache_path.h"
#include "server/writer/files_manage.h"
#include "server/writer/log_sink.h"

namespace {

constexpr char kServerName[] = "workshop";
// What a failed start ends with, as a missing logic module does, so a
// service manager sees it.
constexpr int kFailedStartExit = 2;

std::string TimeText() {
  const LocalTime now = NowLocal();
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  return text;
}

// The console waits for a key press so an operator sees why the start
// failed; without a terminal (service managers, CI) nobody could answer.
void Pause() {
  if (!isatty(STDIN_FILENO)) return;
  std::printf("Press Enter to continue . . . ");
  std::fflush(stdout);
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
}

}  // namespace

int main(int argc, char** argv) {
  ServerArgs args;
  const int answered = HandleServerArgs(argc, argv, stdout, stderr, &args);
  if (answered >= 0) return answered;
  WorkshopOptions options;
  // A relative --config names a file from where the command was given.
  options.config_path = args.config;
  if (!args.config.empty() && args.config[0] != '/') {
    char here[PATH_MAX];
    if (getcwd(here, sizeof(here)) != nullptr)
      options.config_path = std::string(here) + "/" + args.config;
  }
  if (!args.chdir.empty() && chdir(args.chdir.c_str()) != 0) {
    std::fprintf(stderr, "workshop: cannot enter the run directory %s: %s\n", args.chdir.c_str(),
                 std::strerror(errno));
    return kFailedStartExit;
  }
  if (args.check) return RunConfigurationCheck(options, stdout, stderr);

  CFilesManage* files = CFilesManage::Instance();
  mkdir("./log", 0755);
  mkdir(CacheRootDir(".").c_str(), 0755);
  mkdir("./order_id", 0755);
  files->SetName(kServerName);
  // Before the writer starts: what it finds in the cache journal at the
  // start is logged like any line.
  SetLogSink(ServerLogSink, files);
  files->StartThread();

  // Ctrl+C and SIGTERM are how the server is stopped: the loop stops it in
  // order (what is owed to the disk first, then the dump), so the crash
  // reporter keeps only the faults.
  CCrashReporter* reporter = CCrashReporter::Install(false);
  COrderlyStop stop(reporter, files);
  if (!stop.Install()) std::fprintf(stderr, "workshop: the stop signals cannot be watched\n");
  // The other signals a user may send: none ends the server unasked.
  CSignalActions actions(reporter, files);
  if (!actions.Install()) std::fprintf(stderr, "workshop: the signals cannot be watched\n");

  options.file_writer = files;
  options.raise_descriptor_limit = true;
  CWorkshop* server = new CWorkshop(options);
  if (server->Start()) {
    // Nothing in start-up may have replaced the reporter's handlers unawares.
    if (!reporter->CheckHandlers()) {
      std::fprintf(stderr, "workshop: the crash reporter's signal handlers were replaced\n");
    }
    reporter->SetDumpsKept(server->config().dumps_kept);
    COrderlyStop::SetStopDump(server->config().stop_dump);
    // Dumps of earlier runs (a crash loop's among them) beyond the number
    // kept go now.
    PruneDumpsLogged(reporter);
    std::printf("%s %s server started successfully \r\n", TimeText().c_str(), kServerName);
    std::fflush(stdout);
    if (!stop.Watch(server)) std::fprintf(stderr, "workshop: the stop signals cannot be watched\n");
    if (!actions.Watch(server->network())) {
      std::fprintf(stderr, "workshop: the signals cannot be watched\n");
    }
    files->SetLogMaxBytes(static_cast<uint64_t>(server->config().log_max_file_mb) << 20);
    CStallWatch watch(server->config().stall_warn_s, CWorkshop::ModuleStallSignal(), &stop);
    if (!watch.Start(server->network())) {
      std::fprintf(stderr, "workshop: the main loop's stalls cannot be watched\n");
    }
    // Each pass waits in the engine until a socket is ready or the next
    // timer is due, so the idle server sleeps and a request is answered at
    // once. A stop signal wakes the wait through the orderly stop's pipe;
    // fault signals reach the crash reporter whatever the loop is doing.
    // Objects deleted during a pass are freed once it is over, so a burst
    // of creates and deletes holds no more than one pass's worth.
    INetWork* network = server->network();
    for (;;) {
      network->Dispatch(false);
      server->ReleaseDeletedObjects();
    }
  }

  std::printf("%s %s server started failed \r\n", TimeText().c_str(), kServerName);
  std::fflush(stdout);
  // No loop will watch for a stop: a Ctrl+C at the prompt ends the process.
  stop.Uninstall();
  actions.Uninstall();
  Pause();
  delete server;
  CCrashReporter::Uninstall(reporter);
  // The failed start's ERROR lines must reach the day's log file: the writer
  // performs everything still queued before it goes.
  SetLogSink(nullptr, nullptr);
  CFilesManage::DestroyInstance();
  return kFailedStartExit;
}
