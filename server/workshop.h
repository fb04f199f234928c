// The workshop server, as the composition root: it builds the parts in
// order (object model, services, logic core, client front, HTTP front, MQTT
// publisher, line table, links), reads the configuration beside the executable, starts them,
// runs the one-second server tick, is the context the logic core works in
// and the fronts' read-only view of the lines.
// The parts know each other only through the interfaces they are given.
// Ownership: one instance per process, owned by the entry function; it owns
// every part and the engine, not the logic module.
// Thread: the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/ini_file.h"
#include "interface/i_logic_event.h"
#include "server/core/logic_context.h"
#include "server/core/server_counters.h"
#include "server/core/server_state.h"
#include "server/front/front.h"
#include "server/server_config.h"
#include "tls/tls_context.h"

class CAddressAllow;
class CChangeFeed;
class CClassSet;
class CClientFront;
class CHttpFront;
class CMqttFront;
class CLineTable;
class CLinks;
class CLogicGuard;
class COperateCore;
class COrderId;
class CResource;
class CTimer;
class IFileWriter;
class INetWork;

// How a server is built. The defaults are the running server's; tests set
// the rest.
struct WorkshopOptions {
  // Read the configuration as if the executable lay here; empty: the real
  // executable's path.
  std::string executable_path;
  // The INI file to read; empty: the one beside the executable, named after
  // it. Relative paths inside it are taken from its own directory.
  std::string config_path;
  // Install the server's log sink at the start; false keeps the caller's.
  bool install_log_sink = true;
  // The writer the server's records are queued with (its log lines, the
  // cache files); null: the process-wide writer.
  IFileWriter* file_writer = nullptr;
  // The directory standing for "." in the paths the server reads itself
  // (cache files, order ids).
  std::string data_root = ".";
  // The interval of the engine timer that drives the tick: tests give one
  // that never comes and call on_timer themselves.
  int server_timer_interval_ms = 1000;
  // The clock the named timers are due by (milliseconds, as
  // MonotonicTickMs); empty: that clock.
  std::function<uint32_t()> timer_clock;
  // The clock the links' reconnect waits and frame timeout are measured by
  // (milliseconds, monotonic); empty: the steady clock.
  std::function<int64_t()> links_clock;
  // Clients connect to a port the system picks, read back with
  // listen_port(), instead of the configured one.
  bool listen_on_any_port = false;
  // Raise the process's soft descriptor limit to its hard one at the start
  // (the executable does; a test process keeps its own).
  bool raise_descriptor_limit = false;
};

class CWorkshop final : public ILogicContext, public IWorkshopView {
 public:
  // File name of the logic module, beside the executable.
  static constexpr const char* kLogicModuleFile = "event_logic.so";
  // The signal the loaded module asked to be sent to the main thread when
  // the loop stalls in one of its calls; 0 for none (or no module loaded).
  static int ModuleStallSignal();

  // Loads the logic module beside the executable; a missing module or one
  // without GetLogicEvent ends the process with a line on standard error.
  explicit CWorkshop(const WorkshopOptions& options = WorkshopOptions());
  // Uses the caller's module object instead; nothing is loaded.
  CWorkshop(ILogicEvent* logic, const WorkshopOptions& options = WorkshopOptions());
  ~CWorkshop();
  CWorkshop(const CWorkshop&) = delete;
  CWorkshop& operator=(const CWorkshop&) = delete;

  // Start-up: log sink, configuration, class definitions, order ids, client
  // front, HTTP front, MQTT publisher, server timer, then OnStart. False when any step
  // fails.
  bool Start();
  // Reads the configuration and creates the network engine.
  bool Init();
  // Class definitions from the resource directory.
  bool InitLogicClass();

  // The one-second tick: deleted objects freed, named timers, changed
  // objects' cache files, then the links (which act every sixth tick).
  void on_timer();
  // Every 10 ms: holds the clients' reads while the file writer is behind
  // past its limits, and takes them up again once it has caught up.
  void on_pressure_timer();
  // Destroys the objects the lines' factories hold as deleted. Called
  // between dispatch passes and at the tick, both outside every call into
  // the logic module, so none can still be in use.
  void ReleaseDeletedObjects();

  // The line table's state machine (the manager's line list) and state.
  bool StateMachine(const char* body, int len);
  void SetState(int state);

  // ILogicContext.
  CClassSet& GetClassSet() override { return *class_set_; }
  CResource& GetResource() override { return *resource_; }
  bool SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) override;
  ILogicEvent* Logic() override { return logic_; }
  IFileWriter* FileWriter() override;
  CTimer& Timers() override { return *timer_; }
  COrderId& OrderIds() override { return *order_id_; }
  CChangeFeed& Feed() override { return *feed_; }
  int State() const override;
  const std::string& DataRoot() const override { return options_.data_root; }
  INetWork* Network() override { return network_.get(); }
  bool SendToClient(int conn_id, const char* data, size_t len) override;
  bool HttpRequest(const char* url, const char* post_data) override;
  const CAddressAllow* ConnectAllow() const override { return connect_allow_.get(); }
  int MaxObjectsPerLine() const override { return config_.max_objects_per_line; }
  const ServerCounters& Counters() const override { return counters_; }
  int LineCount() const override;
  int LineIdAt(int index) const override;
  int ObjectCount(int line_id) const override;
  std::string ConfigValue(const std::string& section, const std::string& key) const override;
  std::string ClientListenAddr() const override;
  std::string ConfigDir() const override { return ini_dir_; }
  bool CloseClient(int conn_id) override;

  // IWorkshopView.
  ILogicInfo& Info() override;
  int LastLineId() const override;
  bool ForEachObject(int line_id, std::string_view prefix,
                     const ObjectVisitor& visit) const override;
  int ObjectPage(int line_id, std::string_view prefix, size_t offset, size_t limit,
                 const ObjectVisitor& visit) const override;
  bool ForEachAttr(int line_id, const std::string& name, std::string* class_name,
                   const AttrVisitor& visit) const override;
  uint64_t OrderIdsGiven() const override;

  // The parts.
  INetWork* network() const { return network_.get(); }
  COperateCore* core() const { return core_.get(); }
  CClientFront& client_front() { return *client_front_; }
  CHttpFront& http_front() { return *http_front_; }
  CMqttFront& mqtt_front() { return *mqtt_front_; }
  CLineTable& line_table() { return *line_table_; }
  CLinks& links() { return *links_; }
  CTimer& timer() { return *timer_; }
  COrderId& order_id() { return *order_id_; }
  const ServerConfig& config() const { return config_; }
  int server_timer_id() const { return server_timer_id_; }
  int listen_port() const { return config_.listen_port; }

 private:
  const WorkshopOptions options_;
  ServerConfig config_;
  // The INI as read at the start, for the module's settings.
  CIniFile ini_;
  std::string ini_dir_;
  // [console] connect_allow: what the module's connections and HTTP
  // requests may reach; null (no such key): anything.
  std::unique_ptr<CAddressAllow> connect_allow_;
  // The TLS contexts of the client port and the two links, made by Init
  // from the files the INI names; null: plain.
  tls::ContextPtr client_tls_;
  tls::ContextPtr reg_tls_;
  tls::ContextPtr manager_tls_;
  ServerCounters counters_;
  std::unique_ptr<INetWork> network_;
  std::unique_ptr<CResource> resource_;
  std::unique_ptr<CClassSet> class_set_;
  ILogicEvent* logic_;  // the guard over the module, which is not owned
  std::unique_ptr<CLogicGuard> logic_guard_;
  // Before the core, whose module subscriptions it holds.
  std::unique_ptr<CChangeFeed> feed_;
  std::unique_ptr<COperateCore> core_;
  std::unique_ptr<CTimer> timer_;
  std::unique_ptr<COrderId> order_id_;
  std::unique_ptr<CClientFront> client_front_;
  std::unique_ptr<CHttpFront> http_front_;
  std::unique_ptr<CMqttFront> mqtt_front_;
  // Holds lines from the class registry and the core's factory: declared
  // after both so it goes before either.
  std::unique_ptr<CLineTable> line_table_;
  std::unique_ptr<CLinks> links_;
  int server_timer_id_ = -1;
  int pressure_timer_id_ = -1;
  int64_t held_since_ms_ = 0;
};
