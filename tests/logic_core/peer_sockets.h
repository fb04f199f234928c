// Loopback peers for a server under test that runs on the test's own
// thread: a listener and connections that never block (the test pumps the
// server's loop while it waits on them), the frame form of the server links,
// and a small HTTP server on a thread of its own for the blocking client.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestListener {
 public:
  TestListener();  // loopback, an ephemeral port
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  int port() const { return port_; }
  // An accepted descriptor, or -1 when none is waiting.
  int Accept();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A non-blocking descriptor connected to a loopback port, or -1.
int ConnectLoopback(int port);

class PeerConn {
 public:
  explicit PeerConn(int fd = -1) : fd_(fd) {}
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;
  void Reset(int fd);
  bool valid() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads whatever has arrived; notes an end of stream.
  void Poll();
  bool closed() const { return closed_; }
  const std::string& data() const { return data_; }
  // Cuts one frame of the server links from the front of the data.
  bool NextFrame(int* msg_id, std::string* body);
  bool SendFrame(int msg_id, const std::string& body);
  void Close();

 private:
  int fd_;
  bool closed_ = false;
  std::string data_;
};

// Answers GET /ok with 200 and a body holding CR LF, GET /missing with 404,
// POST /echo with 200 and the request body; closes after each answer.
class HttpServer {
 public:
  static constexpr char kOkBody[] = "hello\r\nworld";

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  int port() const { return listener_.port(); }
  std::vector<std::string> requests();

 private:
  void Run();
  void Serve(int fd);

  TestListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};
