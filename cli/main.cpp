// workshop-cli: sends console commands to a workshop server and prints the
// replies. Exit codes: 0 every reply OK, 1 an ERR reply, 2 usage,
// connection or timeout.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/cli_args.h"
#include "cli/console_link.h"
#include "cli/password.h"
#include "cli/prompt.h"
#include "server/version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitErr = 1;
constexpr int kExitFailure = 2;

bool IsEvent(const std::string& line) { return line.compare(0, 6, "EVENT ") == 0; }

// Sends one command and prints every line up to and including its reply
// (EVENT lines that come first are printed too); the exit code it earns.
int Exchange(CConsoleLink* link, const std::string& command, int timeout_ms) {
  if (command.size() < 4) {
    // The server drops such lines without a reply.
    std::fprintf(stderr, "workshop-cli: commands have at least 4 bytes: %s\n", command.c_str());
    return kExitFailure;
  }
  if (!link->SendLine(command)) {
    std::fprintf(stderr, "workshop-cli: connection lost\n");
    return kExitFailure;
  }
  std::string line;
  bool timed_out = false;
  while (link->ReadLine(&line, timeout_ms, &timed_out)) {
    std::printf("%s\n", line.c_str());
    if (IsEvent(line)) continue;
    std::fflush(stdout);
    return line.compare(0, 2, "OK") == 0 ? kExitOk : kExitErr;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "workshop-cli: %s\n",
               timed_out ? "no reply in time" : "the server closed the connection");
  return kExitFailure;
}

// One command per line of standard input; a CR before the LF is dropped and
// empty lines are skipped. The worst exit code of all commands.
int RunPipe(CConsoleLink* link, int timeout_ms) {
  int result = kExitOk;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const int code = Exchange(link, line, timeout_ms);
    if (code > result) result = code;
    if (code == kExitFailure && line.size() >= 4) break;  // the link is gone
  }
  return result;
}

// Sends `auth` and waits for its reply, which is not printed: the output
// stays the commands' own. A refusal is shown on standard error.
bool LogIn(CConsoleLink* link, const std::string& user, const std::string& password,
           int timeout_ms) {
  if (password.find_first_of("\r\n") != std::string::npos) {
    std::fprintf(stderr, "workshop-cli: a password cannot hold a line break\n");
    return false;
  }
  if (!link->SendLine("auth " + user + " " + password)) {
    std::fprintf(stderr, "workshop-cli: connection lost\n");
    return false;
  }
  std::string line;
  bool timed_out = false;
  while (link->ReadLine(&line, timeout_ms, &timed_out)) {
    if (IsEvent(line)) continue;
    if (line == "OK") return true;
    std::fprintf(stderr, "workshop-cli: %s\n", line.c_str());
    return false;
  }
  std::fprintf(stderr, "workshop-cli: %s\n",
               timed_out ? "no reply in time" : "the server closed the connection");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");  // the terminal's multibyte keys
  CliArgs args;
  std::string error;
  if (!ParseCliArgs(argc, argv, &args, &error)) {
    std::fprintf(stderr, "workshop-cli: %s\n%s", error.c_str(), CliUsage());
    return kExitFailure;
  }
  if (args.help) {
    std::printf("%s", CliUsage());
    return kExitOk;
  }
  if (args.version) {
    std::printf("%s\n", VersionText("workshop-cli").c_str());
    return kExitOk;
  }
  const int timeout_ms = args.timeout_s * 1000;
  // Asked before connecting: the server would not wait while it is typed.
  std::string password;
  if (!args.user.empty() && !ReadPassword(args.user, &password, &error)) {
    std::fprintf(stderr, "workshop-cli: %s\n", error.c_str());
    return kExitFailure;
  }
  CConsoleLink link;
  if (!link.Connect(args.host, args.port, timeout_ms, &error)) {
    std::fprintf(stderr, "workshop-cli: could not connect to %s:%d: %s\n", args.host.c_str(),
                 args.port, error.c_str());
    return kExitFailure;
  }
  if (args.tls && !link.StartTls(args.host, args.ca, args.cert, args.key, timeout_ms, &error)) {
    std::fprintf(stderr, "workshop-cli: %s:%d: %s\n", args.host.c_str(), args.port, error.c_str());
    return kExitFailure;
  }
  if (!args.user.empty() && !LogIn(&link, args.user, password, timeout_ms)) return kExitFailure;
  if (!args.command.empty()) return Exchange(&link, args.command, timeout_ms);
  if (isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0) {
    const std::string prompt = args.host + ":" + std::to_string(args.port) + "> ";
    return RunPrompt(&link, prompt.c_str());
  }
  return RunPipe(&link, timeout_ms);
}
