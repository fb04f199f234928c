// The events the server delivers to its logic module, and the factory the
// module exports. The module is loaded once and never released.
// Part of the logic-module ABI: plain types only; every pointer is valid only
// during the call.
// Thread: every call comes from the server's main thread.
#pragma once

class ILogicCore;

class ILogicEvent {
 public:
  // Slots the server never calls; they keep the table's layout.
  virtual void Unused1(ILogicCore* /*core*/) {}

  // The server has started: the client listener and the one-second timer
  // exist.
  virtual void OnStart(ILogicCore* core) = 0;
  // One client line of at least 4 bytes, without its CR LF; `data` is
  // NUL-terminated and lies in a server buffer that the next client line and
  // every message the server serialises for the manager overwrite.
  virtual void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) = 0;
  // After the client is entered in the server's client table.
  virtual void OnClientAccept(ILogicCore* core, int conn_id, const char* ip, int port) = 0;
  // After the client is removed from it.
  virtual void OnClientClose(ILogicCore* core, int conn_id, const char* ip, int port) = 0;

  virtual void Unused6(ILogicCore* /*core*/) {}

  // A production line was built and its cached objects restored.
  virtual void OnLineLoaded(ILogicCore* core, int line_id) = 0;
  // The outcome of ILogicCore::ConnectServer; `flag` is true when the
  // connection was made, false when the connect was refused or failed.
  virtual void OnServerConnect(ILogicCore* core, int connector_id, const char* ip, int port,
                               bool flag) = 0;

  virtual void Unused9(ILogicCore* /*core*/) {}
  virtual void Unused10(ILogicCore* /*core*/) {}
  virtual void Unused11(ILogicCore* /*core*/) {}

  // Results of ILogicCore::HttpRequest: `ok` only for status 200, when
  // `body` holds the received text; otherwise the body is empty.
  virtual void OnHttpGet(ILogicCore* core, const char* url, bool ok, const char* body) = 0;
  virtual void OnHttpPost(ILogicCore* core, const char* url, bool ok, const char* body) = 0;
  // One cached object of the line was restored; `name` is the object's name.
  virtual void OnObjectRestored(ILogicCore* core, int line_id, const char* name) = 0;
  // A custom message from the manager.
  virtual void OnCustomMsg(ILogicCore* core, unsigned cmd, const char* msg) = 0;

 protected:
  // The server never deletes its module's object.
  ~ILogicEvent() = default;
};

// Exported by every logic module (event_logic.so); called once.
extern "C" ILogicEvent* GetLogicEvent();
typedef ILogicEvent* (*GetLogicEventFunc)();
