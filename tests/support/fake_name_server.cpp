/*
 * Answers DNS queries over UDP from a fixed table of names. The constructor binds the socket and
 * then starts a thread, which waits for datagrams, counts them and, in the answering mode, builds
 * each reply from the query's own bytes. The destructor raises a flag, joins the thread and only
 * then closes the socket. If the socket cannot be set up, no thread starts and the descriptor
 * stays -1.
 */
#include "tests/support/fake_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace testing_support {

namespace {

constexpr int kHeaderBytes = 12;
constexpr uint16_t kTypeA = 1;

// DNS integers are big-endian. The casts to uint8_t stop a byte of 0x80 or more from being
// sign-extended into the high half.
uint16_t Get16(const char* at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(at[0]) << 8) | static_cast<uint8_t>(at[1]));
}
void Put16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xff));
}

// The question's name in dotted form, lower case; `end` gets the offset past
// the name. False for a malformed or compressed name.
bool QuestionName(const char* msg, int len, std::string* name, int* end) {
  // The name follows the fixed header as length-prefixed labels ended by a zero byte. For 1 'a' 2
  // 'b' 'c' 0 at offset 12 the name is "a.bc" and the end offset is 18.
  int at = kHeaderBytes;
  name->clear();
  while (at < len) {
    const int label = static_cast<uint8_t>(msg[at++]);
    if (label == 0) {
      *end = at;
      return true;
    }
    // A label holds at most 63 bytes; larger length bytes include compression pointers, whose top
    // two bits are set. The second test keeps the copy below inside the datagram.
    if (label > 63 || at + label > len) return false;
    if (!name->empty()) name->push_back('.');
    for (int i = 0; i < label; ++i) {
      const char c = msg[at + i];
      // DNS names compare without regard to case, while the map lookup is exact, so keys in the
      // table must be lower case to match.
      name->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    at += label;
  }
  return false;
}

}  // namespace

FakeNameServer::FakeNameServer(Mode mode, std::map<std::string, std::string> names)
    : mode_(mode), names_(std::move(names)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then reads
  // back.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the descriptor at once.
  thread_ = std::thread([this] { Serve(); });
}

FakeNameServer::~FakeNameServer() {
  stop_ = true;
  // The thread must have ended before the close, or it could poll a closed or reused descriptor.
  // It is not joinable when the setup failed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string FakeNameServer::ResolvConf() const {
  return "nameserver 127.0.0.1:" + std::to_string(port_) + "\noptions timeout:1 attempts:1\n";
}

void FakeNameServer::Serve() {
  char query[512];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop look at the stop flag even when no query comes, so destruction
    // does not hang.
    if (poll(&p, 1, 20) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Datagrams too short for a header are neither counted nor answered.
    if (n < kHeaderBytes) continue;
    ++queries_;
    if (mode_ == Mode::kAnswer) {
      Answer(query, static_cast<int>(n), reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

void FakeNameServer::Answer(const char* query, int len, const sockaddr* from, socklen_t from_len) {
  std::string name;
  int end = 0;
  // The type and class, two bytes each, must follow the name; otherwise the query gets no reply.
  if (!QuestionName(query, len, &name, &end) || end + 4 > len) return;
  const uint16_t type = Get16(query + end);
  const auto known = names_.find(name);
  in_addr address{};
  const bool has_address =
      known != names_.end() && inet_pton(AF_INET, known->second.c_str(), &address) == 1;
  const bool answer = has_address && type == kTypeA;

  std::string reply(query, 2);                             // the query's id
  Put16(&reply, known != names_.end() ? 0x8180 : 0x8183);  // response; NXDOMAIN if unknown
  Put16(&reply, 1);                                        // one question
  Put16(&reply, answer ? 1 : 0);
  Put16(&reply, 0);
  Put16(&reply, 0);
  // Copies the question back unchanged, from the end of the header through its type and class.
  reply.append(query + kHeaderBytes, static_cast<size_t>(end + 4 - kHeaderBytes));
  if (answer) {
    // A compression pointer: 0xc000 plus offset 12, where the question's name starts.
    Put16(&reply, 0xc00c);  // the question's name
    Put16(&reply, kTypeA);
    Put16(&reply, 1);  // class IN
    Put16(&reply, 0);
    Put16(&reply, 60);  // TTL
    Put16(&reply, 4);
    // inet_pton already stored the address in network byte order, so its bytes go out as they are.
    reply.append(reinterpret_cast<const char*>(&address), 4);
  }
  sendto(fd_, reply.data(), reply.size(), 0, from, from_len);
}

}  // namespace testing_support
