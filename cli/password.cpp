/*
 * Takes the password from the environment if the variable is set, even to an empty text, and
 * otherwise asks on /dev/tty, which leaves standard input and output to commands and replies. Echo
 * is off only while an EchoOff object lives, and the typed line is read byte by byte until a line
 * break.
 */
#include "cli/password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr char kPasswordVariable[] = "WORKSHOP_CLI_PASSWORD";

// The terminal's settings come back however the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line mode lets the terminal apply backspace before the bytes reach read().
    quiet.c_lflag |= ICANON;
    // TCSAFLUSH also discards anything typed before echo went off.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool ReadPassword(const std::string& user, std::string* password, std::string* error) {
  if (const char* given = std::getenv(kPasswordVariable); given != nullptr) {
    *password = given;
    return true;
  }
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    *error = std::string("--user needs a terminal for the password, or ") + kPasswordVariable;
    return false;
  }
  password->clear();
  bool ended = false;
  {
    WriteAll(tty, "Password for " + user + ": ");
    // Its block ends before close(tty), since the destructor needs the descriptor open to restore
    // the settings.
    EchoOff quiet(tty);
    char c = 0;
    for (;;) {
      const ssize_t n = read(tty, &c, 1);
      if (n <= 0) {
        ended = true;
        break;
      }
      if (c == '\n' || c == '\r') break;
      password->push_back(c);
    }
  }
  // The user's Enter was not echoed, so the cursor is moved on here.
  WriteAll(tty, "\n");
  close(tty);
  if (ended) *error = "no password given";
  return !ended;
}
