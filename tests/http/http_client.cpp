/*
 * A small blocking HTTP client over loopback TCP, plus helpers that start a server and count its
 * listening sockets. Received bytes collect in pending_, which Fill extends and Read consumes from
 * the front, so whatever follows one reply stays there for the next call. An event stream begins
 * with a head-only Read; after that Next strips the chunk framing from pending_ into text_ and
 * cuts events out of text_. Waiting is bounded by a deadline fixed when a call starts, so slow
 * arrivals share one limit.
 */
#include "tests/http/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/loopback.h"

namespace http_testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so bytes above 127 must pass through unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string HeaderOf(const Reply& reply, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so "Length" does not
  // match inside "Content-Length". Lowercasing keeps the length, so offsets found in the lowered
  // copy also fit reply.head, from which the value is taken with its case intact.
  const std::string wanted = "\r\n" + Lower(name) + ":";
  const std::string head = Lower(reply.head);
  const size_t at = head.find(wanted);
  if (at == std::string::npos) return "";
  size_t start = at + wanted.size();
  const size_t end = reply.head.find("\r\n", start);
  while (start < end && reply.head[start] == ' ') ++start;
  return reply.head.substr(start, end - start);
}

Connection::~Connection() { Close(); }

bool Connection::Connect(int port, int receive_buffer) {
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Set before the connect, so the window the server sees is small.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Close();
    return false;
  }
  return true;
}

bool Connection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Does one wait and one recv, appending what came to pending_. False covers timeout, closed peer
// and error alike. The check on the time left also keeps a negative timeout from poll, which would
// wait forever.
bool Connection::Fill(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  if (left <= 0 || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[65536];
  const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Connection::Read(Reply* reply, bool head_only, Ms limit) {
  *reply = Reply();
  const auto deadline = Clock::now() + limit;
  size_t end = std::string::npos;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return false;
  }
  // Keeps the last header's line break, which HeaderOf needs to find the end of the value, but
  // erases the blank line too, so pending_ then starts at the body.
  reply->head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi reads from 9 and stops after 200.
  reply->status = std::atoi(reply->head.c_str() + reply->head.find(' ') + 1);
  const std::string length = HeaderOf(*reply, "Content-Length");
  if (head_only) return true;
  if (!length.empty()) {
    const size_t want = std::strtoul(length.c_str(), nullptr, 10);
    while (pending_.size() < want) {
      if (!Fill(deadline)) return false;
    }
    reply->body = pending_.substr(0, want);
    pending_.erase(0, want);
  } else {
    // Without a length the reply ends with the connection.
    while (Fill(deadline)) {
    }
    reply->body.swap(pending_);
    pending_.clear();
    reply->closed = true;
  }
  if (Lower(HeaderOf(*reply, "Connection")) == "close") reply->closed = ClosedWithin(limit);
  return true;
}

bool Connection::ClosedWithin(Ms limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    // The deadline can pass between the loop test and this call; a negative timeout would block
    // forever, so at least 1 ms is used. Data that arrives is discarded while waiting for the end.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
  return false;
}

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

Reply Exchange(int port, const std::string& request, Ms limit) {
  Connection c;
  Reply reply;
  // A reply to HEAD may carry a Content-Length with no body after it; waiting for those bytes
  // would use up the whole limit.
  const bool head_only = request.rfind("HEAD ", 0) == 0;
  if (c.Connect(port) && c.Send(request)) c.Read(&reply, head_only, limit);
  return reply;
}

Reply Get(int port, const std::string& target) {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

bool EventStream::Open(int port, int* status, int receive_buffer) {
  *status = 0;
  if (!Connect(port, receive_buffer) ||
      !Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")) {
    return false;
  }
  Reply reply;
  if (!Read(&reply, true)) return false;
  *status = reply.status;
  return true;
}

bool EventStream::Unchunk() {
  for (;;) {
    const size_t line_end = pending_.find("\r\n");
    if (line_end == std::string::npos) return true;
    const size_t size = std::strtoul(pending_.c_str(), nullptr, 16);
    // Consumes a chunk only once it is complete, otherwise leaves it for the next Fill. For
    // "5\r\nhello\r\n" line_end is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes are needed.
    if (pending_.size() < line_end + 2 + size + 2) return true;
    text_.append(pending_, line_end + 2, size);
    pending_.erase(0, line_end + 2 + size + 2);
    if (size == 0) return false;
  }
}

bool EventStream::Next(Event* event, Ms limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    Unchunk();
    size_t end;
    // Events need not line up with chunks: one chunk may hold several, and an unfinished one stays
    // in text_ until its blank line arrives.
    while ((end = text_.find("\n\n")) != std::string::npos) {
      const std::string block = text_.substr(0, end);
      text_.erase(0, end + 2);
      Event e;
      std::istringstream lines(block);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
      }
      // A comment alone (a ping) is no event.
      if (e.name.empty() && e.data.empty()) continue;
      *event = e;
      return true;
    }
    if (!Fill(deadline)) return false;
  }
}

bool EventStream::WaitFor(const std::string& name, const std::string& text, Ms limit) {
  const auto deadline = Clock::now() + limit;
  Event e;
  for (;;) {
    // Events that don't match are dropped, and each Next gets only the time left, so a busy stream
    // cannot stretch the limit.
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (left.count() <= 0 || !Next(&e, left)) return false;
    if (e.name == name && e.data.find(text) != std::string::npos) return true;
  }
}

int ListeningSockets(pid_t pid) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::set<std::string> inodes;
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    // "socket:[12345]" has 14 characters; skipping 8 and taking 14 - 9 = 5 leaves "12345". The set
    // counts a socket once even when several descriptors share it.
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  closedir(dir);
  int listening = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string content;
    testing_support::ReadFile(table, &content);
    std::istringstream rows(content);
    std::string row;
    // Drops the column titles. In the rows after it, state 0A is a listening socket.
    std::getline(rows, row);
    while (std::getline(rows, row)) {
      std::istringstream words(row);
      std::string w[10];
      for (std::string& word : w) words >> word;
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (w[3] == "0A" && inodes.count(w[9]) != 0) ++listening;
    }
  }
  return listening;
}

int StartServer(testing_support::ServerProcess* server, const testing_support::RunDir& run,
                int reg_port, const std::string& http, int* http_port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *http_port = http.empty() ? 0 : testing_support::FreeLoopbackPort();
    const int chosen = *http_port;
    const int port = testing_support::StartOnFreePort(server, run, [&](int free_port) {
      std::string ini = testing_support::SampleIni(free_port, reg_port);
      if (!http.empty()) ini += "[http]\nport = " + std::to_string(chosen) + "\n" + http;
      return ini;
    });
    // Only a failed HTTP bind is worth another attempt with a new port; any other failure returns
    // 0 at once.
    if (port > 0) return port;
    // Another test took the HTTP port in between: again, elsewhere.
    if (server->Output().find("could not listen for http") == std::string::npos) return 0;
    server->WaitExit();
  }
  return 0;
}

void PrepareRun(const testing_support::RunDir& run) {
  testing_support::WriteSampleResources(run, EXAMPLES_DIR);
  // Without the recursive option subdirectories would be left out. Files already present in the
  // target make the copy throw, so this belongs once per run directory.
  std::filesystem::copy(testing_support::BinDir() + "/web", run.File("web"),
                        std::filesystem::copy_options::recursive);
}

}  // namespace http_testing
