// The workshop server: owns every subsystem, reads the configuration beside
// the executable, listens for clients, runs the one-second server timer,
// keeps the registration and manager links, loads production lines and
// routes client lines to the logic module.
// Ownership: one instance per process, owned by the entry function.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "interface/i_logic_event.h"
#include "server/clients.h"
#include "server/objects/object_host.h"

class INetWork;
class CResource;
class CClassSet;
class COperateCore;
class CTimer;
class COrderId;
class CLine;
class CFrameReader;
class CLogicInfo;
class IFileWriter;

namespace rapidxml {
template <class Ch>
class xml_node;
}

// Values read from the INI file.
struct ServerConfig {
  std::string listen_addr;  // [outer] addr
  int listen_port = 0;      // [outer] port
  int workshop_id = 0;      // [main] WorkshopID
  std::string reg_addr;     // [registration service] addr
  int reg_port = 0;         // [registration service] port
};

// One production line the manager asked for.
struct LineRecord {
  int line_id = 0;
  int workshop_id = 0;
  std::string config;
  CLine* line = nullptr;
};

// Server states; the names are what logs and the state report carry.
constexpr int kStateUnknown = 0;
constexpr int kStateNotReady = 1;
constexpr int kStateOpen = 2;
constexpr int kStateClose = 3;
const char* StateName(int state);

class CWorkshop final : public IObjectHost, public IClientLineHandler {
 public:
  // Shared scratch buffer: outgoing s2s bodies are serialised into it and
  // each client line is copied into it before it goes to the logic module.
  static constexpr size_t kSerialBufferBytes = 4194304;
  // File name of the logic module, beside the executable.
  static constexpr const char* kLogicModuleFile = "event_logic.so";

  // Loads the logic module beside the executable; a missing module or one
  // without GetLogicEvent ends the process with a line on standard error.
  CWorkshop();
  // Uses the caller's module object instead (tests); nothing is loaded.
  explicit CWorkshop(ILogicEvent* logic);
  ~CWorkshop();
  CWorkshop(const CWorkshop&) = delete;
  CWorkshop& operator=(const CWorkshop&) = delete;

  // Start-up: log sink, configuration, class definitions, order ids, client
  // listener, server timer, then OnStart. False when any step fails.
  bool Start();
  // Reads the configuration and creates the network engine.
  bool Init();
  // Class definitions from the resource directory.
  bool InitLogicClass();
  bool LoadLogicClass(rapidxml::xml_node<char>* element);
  bool LoadByFile(int class_index, const char* path);

  // Client connections.
  void on_accept(int listener_id, int conn_id, const char* ip, uint32_t port);
  void on_close(int conn_id, const char* ip, uint32_t port);
  bool ProcessMsg(int conn_id, const char* line, int len) override;

  // The one-second tick: named timers every tick, the links every sixth.
  void on_timer();
  // Destroys the objects the lines' factories hold as deleted. Called
  // between dispatch passes and at the tick, both outside every call into
  // the logic module, so none can still be in use.
  void ReleaseDeletedObjects();

  // Registration link.
  void on_connect_reg(int conn_id, int status, const char* addr, uint32_t port);
  void on_close_reg(int conn_id, const char* addr, uint32_t port);
  void on_receive_reg(int conn_id, const char* data, int len);
  bool ReportState();
  bool QueryManagerState();
  bool RegisterMsgGetServerInfo(const char* body, int len);

  // Manager link.
  void on_connect_manager(int conn_id, int status, const char* addr, uint32_t port);
  void on_close_manager(int conn_id, const char* addr, uint32_t port);
  void on_recv_manager(int conn_id, const char* data, int len);
  bool FactoryCustomMsg(const char* body, int len);

  // Frame and send one s2s message on a link.
  bool SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) override;
  bool SendMsgToReg(int msg_id, const google::protobuf::MessageLite& msg);

  // State machine and line loading.
  bool LoadLines();
  bool StateMachine(const char* body, int len);
  void StateUnknown(const char* body, int len);
  void SetState(int state);
  CLine* CreateLine(int line_id, const std::string& config);
  bool RestoreCache(int line_id);

  // One blocking HTTP request on the logic module's behalf.
  bool HttpRequest(const char* url, const char* post_data);

  // IObjectHost.
  CClassSet& GetClassSet() override { return *class_set_; }
  CResource& GetResource() override { return *resource_; }

  INetWork* network() const { return network_.get(); }
  CClients& clients() { return clients_; }
  COperateCore* core() const { return core_.get(); }
  CTimer& timer() { return *timer_; }
  COrderId& order_id() { return *order_id_; }
  CLogicInfo& info() { return *info_; }
  ILogicEvent* logic() const { return logic_; }
  const ServerConfig& config() const { return config_; }
  int state() const { return state_; }
  int listener_id() const { return listener_id_; }
  int server_timer_id() const { return server_timer_id_; }
  int reg_link_id() const { return reg_link_id_; }
  int manager_link_id() const { return manager_link_id_; }
  const std::string& manager_addr() const { return manager_addr_; }
  int manager_port() const { return manager_port_; }
  const std::string& exe_dir() const { return exe_dir_; }
  char* serial_buffer() { return serial_buffer_.get(); }
  const std::map<int, LineRecord>& lines() const { return lines_; }

  // Tests: read the configuration as if the executable lay at `path`, and
  // keep the log sink the test installed.
  void SetExecutablePath(const std::string& path) { exe_path_override_ = path; }
  void KeepLogSink() { install_log_sink_ = false; }
  // The writer the server's records are queued with (its log lines, the
  // cache files), and the directory standing for "." in the paths the server
  // reads itself (cache files, order ids). Tests give their own.
  // REQUIRES: set before Start; without one the process-wide writer serves.
  void SetFileWriter(IFileWriter* writer) { file_writer_ = writer; }
  IFileWriter* file_writer();
  void SetDataRoot(const std::string& root) { data_root_ = root; }
  const std::string& data_root() const { return data_root_; }
  // Tests step the tick by calling on_timer themselves and give the engine's
  // timer an interval that never comes.
  void SetServerTimerInterval(int ms) { server_timer_interval_ms_ = ms; }
  // Tests: the clock the named timers are due by (milliseconds, as
  // MonotonicTickMs). REQUIRES: no timer added yet.
  void SetTimerClock(std::function<uint32_t()> tick);
  // Tests: clients connect to a port the system picks, read back with
  // listen_port(), instead of the configured one.
  void ListenOnAnyPort() { listen_on_any_port_ = true; }
  int listen_port() const { return config_.listen_port; }

 private:
  void Construct();
  bool ReadExecutablePath(std::string* path) const;

  ServerConfig config_;
  std::unique_ptr<INetWork> network_;
  CClients clients_;
  int server_timer_id_ = -1;
  int listener_id_ = -1;
  int state_ = kStateUnknown;
  int manager_link_id_ = -1;
  std::string manager_addr_;
  int manager_port_ = 0;
  std::unique_ptr<char[]> serial_buffer_;
  std::unique_ptr<CFrameReader> manager_reader_;
  std::unique_ptr<CFrameReader> reg_reader_;
  std::unique_ptr<CResource> resource_;
  std::unique_ptr<CClassSet> class_set_;
  std::unique_ptr<COperateCore> core_;
  std::string exe_dir_;
  std::map<int, LineRecord> lines_;
  // The lines of the table came from the class registry and go back to it
  // when the server goes; declared after both so it runs before either is
  // destroyed.
  struct LineTableRelease {
    CWorkshop* owner;
    ~LineTableRelease();
  };
  LineTableRelease line_table_release_{this};
  ILogicEvent* logic_ = nullptr;  // not owned; never released
  std::unique_ptr<CTimer> timer_;
  std::unique_ptr<COrderId> order_id_;
  std::unique_ptr<CLogicInfo> info_;
  int reg_link_id_ = -1;
  // Counts ticks so the links act on every sixth one only.
  int cycle_ = 0;

  IFileWriter* file_writer_ = nullptr;  // not owned
  std::string data_root_ = ".";
  std::string exe_path_override_;
  bool install_log_sink_ = true;
  int server_timer_interval_ms_ = 1000;
  bool listen_on_any_port_ = false;
};
