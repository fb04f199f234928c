// The registration service and the manager of a local workshop, in one
// process: what a workshop server needs to find its manager, load its lines
// and become OPEN. Every step is printed as one plain line on standard
// output.
// Ownership: main owns the one instance; it owns the event base, both
// listeners and every accepted connection.
// Thread: the event loop thread only.
#pragma once

#include <event2/event.h>
#include <event2/listener.h>

#include <map>
#include <memory>
#include <string>

#include "peers/options.h"
#include "peers/peer_conn.h"
#include "tls/tls_context.h"
#include "tools/unique_handle.h"

class CPeers {
 public:
  explicit CPeers(PeersOptions options);
  ~CPeers();
  CPeers(const CPeers&) = delete;
  CPeers& operator=(const CPeers&) = delete;

  // Opens both listeners and prints their addresses; false after a line on
  // standard error.
  bool Open();
  // Runs until SIGINT or SIGTERM.
  void Run();

 private:
  enum class Role { kRegistration, kManager };
  using ListenerPtr = UniqueHandle<evconnlistener, evconnlistener_free>;

  bool Listen(Role role, int port, ListenerPtr* listener, int* bound_port);
  void AcceptRegistration(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr, int len);
  void AcceptManager(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr, int len);
  void Stop(evutil_socket_t signo, short events);
  void Accept(Role role, evutil_socket_t fd, const std::string& peer);
  void Close(CPeerConn& conn, Role role, const char* why);

  void OnRegistrationFrame(CPeerConn& conn, int msg_id, const std::string& body);
  void OnManagerFrame(CPeerConn& conn, int msg_id, const std::string& body);
  void AnswerGetState(CPeerConn& conn, const std::string& body);
  void AnswerLoadLine(CPeerConn& conn, const std::string& body);

  PeersOptions options_;
  // Declared first so it goes last: listeners, connections and signal
  // events are freed before their base.
  UniqueHandle<event_base, event_base_free> base_;
  // Null: plain TCP.
  tls::ContextPtr tls_;
  ListenerPtr reg_listener_;
  ListenerPtr manager_listener_;
  UniqueHandle<event, event_free> sigint_;
  UniqueHandle<event, event_free> sigterm_;
  int reg_port_ = 0;
  int manager_port_ = 0;
  std::map<CPeerConn*, std::unique_ptr<CPeerConn>> conns_;
  // The state of the latest report, shown when it changes.
  std::string last_state_;
};
