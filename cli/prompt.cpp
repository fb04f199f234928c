#include "cli/prompt.h"

#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

#include "cli/console_link.h"

namespace {

constexpr int kHistoryKept = 1000;

using EditLinePtr = std::unique_ptr<EditLine, decltype(&el_end)>;
using HistoryPtr = std::unique_ptr<History, decltype(&history_end)>;

// What the editor's callbacks need; reached through EL_CLIENTDATA.
struct PromptState {
  CConsoleLink* link = nullptr;
  std::string prompt;
  bool closed = false;  // the server closed the connection
  std::mbstate_t keys{};
};

PromptState* StateOf(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return static_cast<PromptState*>(data);
}

char* PromptText(EditLine* el) { return const_cast<char*>(StateOf(el)->prompt.c_str()); }

// Prints the lines that arrived above the prompt, then lets the editor draw
// the prompt and what was typed so far again.
void PrintArrived(EditLine* el, CConsoleLink* link) {
  std::string line;
  bool any = false;
  while (link->TakeLine(&line)) {
    if (!any) std::printf("\r\033[K");
    any = true;
    std::printf("%s\n", line.c_str());
  }
  if (!any) return;
  std::fflush(stdout);
  el_set(el, EL_REFRESH);
}

// The editor's key source: waits for a key and, meanwhile, prints what the
// server sends (replies and EVENT lines) as it comes. 1 with a character, 0
// at the end of the input, -1 once the server has gone.
int ReadKey(EditLine* el, wchar_t* key) {
  PromptState* state = StateOf(el);
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {state->link->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents != 0) {
      state->closed = !state->link->ReadAvailable();
      PrintArrived(el, state->link);
      if (state->closed) return -1;
    }
    if (fds[0].revents == 0) continue;
    char byte = 0;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    // UTF-8 and other multibyte keys arrive a byte at a time.
    const size_t got = std::mbrtowc(key, &byte, 1, &state->keys);
    if (got == static_cast<size_t>(-2)) continue;
    if (got == static_cast<size_t>(-1)) {
      state->keys = std::mbstate_t{};
      *key = static_cast<unsigned char>(byte);
    }
    return 1;
  }
}

std::string HistoryPath() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) + "/.workshop_cli_history"
                                          : std::string();
}

}  // namespace

int RunPrompt(CConsoleLink* link, const char* prompt) {
  PromptState state;
  state.link = link;
  state.prompt = prompt;
  HistoryPtr history(history_init(), history_end);
  EditLinePtr el(el_init("workshop-cli", stdin, stdout, stderr), el_end);
  if (!history || !el) {
    std::fprintf(stderr, "workshop-cli: the line editor could not start\n");
    return 2;
  }
  HistEvent event;
  ::history(history.get(), &event, H_SETSIZE, kHistoryKept);
  ::history(history.get(), &event, H_SETUNIQUE, 1);
  const std::string history_path = HistoryPath();
  if (!history_path.empty()) ::history(history.get(), &event, H_LOAD, history_path.c_str());
  el_set(el.get(), EL_CLIENTDATA, &state);
  el_set(el.get(), EL_EDITOR, "emacs");
  el_set(el.get(), EL_SIGNAL, 1);
  el_set(el.get(), EL_PROMPT, PromptText);
  el_set(el.get(), EL_HIST, ::history, history.get());
  el_set(el.get(), EL_GETCFN, ReadKey);
  el_source(el.get(), nullptr);  // the user's ~/.editrc, if any

  bool failed = false;
  for (;;) {
    int count = 0;
    const char* text = el_gets(el.get(), &count);
    if (text == nullptr || count <= 0) break;  // Ctrl+D, or the server went
    std::string line(text, static_cast<size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    if (line == "quit" || line == "exit") break;
    // A password typed with auth stays out of the history file.
    if (line.compare(0, 5, "auth ") != 0) ::history(history.get(), &event, H_ENTER, line.c_str());
    // The server drops lines shorter than four bytes without a reply.
    if (line.size() < 4) {
      std::printf("workshop-cli: commands have at least 4 bytes\n");
      continue;
    }
    if (!link->SendLine(line)) {
      std::printf("workshop-cli: connection lost\n");
      failed = true;
      break;
    }
  }
  if (!history_path.empty()) ::history(history.get(), &event, H_SAVE, history_path.c_str());
  if (state.closed) {
    std::printf("\nworkshop-cli: the server closed the connection\n");
    return 2;
  }
  if (!failed) std::printf("\n");
  return failed ? 2 : 0;
}
