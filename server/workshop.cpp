#include "server/workshop.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/ini_file.h"
#include "base/log.h"
#include "network/cnetwork.h"
#include "server/core/address_allow.h"
#include "server/core/http_request.h"
#include "server/core/logic_feed.h"
#include "server/core/operate_core.h"
#include "server/feed/change_feed.h"
#include "server/front/clients/client_front.h"
#include "server/front/http/http_front.h"
#include "server/front/http/http_limits.h"
#include "server/front/mqtt/mqtt_config.h"
#include "server/front/mqtt/mqtt_front.h"
#include "server/lines/line_table.h"
#include "server/links/links.h"
#include "server/objects/class_loader.h"
#include "server/objects/class_set.h"
#include "server/objects/line.h"
#include "server/objects/object_factory.h"
#include "server/objects/resource.h"
#include "server/services/orderid.h"
#include "server/services/timer.h"
#include "server/stall_watch.h"
#include "server/writer/files_manage.h"
#include "server/writer/log_sink.h"

namespace {

// Engine callbacks are plain functions; the owner pointer is the server.
void OnServerTimer(void* user, int /*timer_id*/, float /*elapsed*/) {
  static_cast<CWorkshop*>(user)->on_timer();
}

void OnPressureTimer(void* user, int /*timer_id*/, float /*elapsed*/) {
  static_cast<CWorkshop*>(user)->on_pressure_timer();
}

constexpr int kPressureIntervalMs = 10;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int g_module_stall_signal = 0;

// The module stays loaded for the life of the process, so the handle is
// deliberately never closed.
ILogicEvent* LoadLogicModule(const std::string& dir) {
  const std::string path = dir + CWorkshop::kLogicModuleFile;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "workshop: cannot load the logic module %s: %s\n", path.c_str(),
                 dlerror());
    std::exit(2);
  }
  dlerror();
  void* symbol = dlsym(handle, "GetLogicEvent");
  const char* error = dlerror();
  if (symbol == nullptr || error != nullptr) {
    std::fprintf(stderr, "workshop: the logic module %s has no GetLogicEvent: %s\n", path.c_str(),
                 error ? error : "symbol is null");
    std::exit(2);
  }
  ILogicEvent* logic = reinterpret_cast<GetLogicEventFunc>(symbol)();
  // Optional: the signal a module wants sent to the main thread when the
  // loop stalls in one of its calls (a dump of its script's stack).
  void* stall = dlsym(handle, "LogicStallSignal");
  if (stall != nullptr) g_module_stall_signal = reinterpret_cast<int (*)()>(stall)();
  if (logic == nullptr) {
    std::fprintf(stderr, "workshop: GetLogicEvent of %s gave no module object\n", path.c_str());
    std::exit(2);
  }
  return logic;
}

// The real executable's path, or the one the options stand in with.
bool ReadExecutablePath(const WorkshopOptions& options, std::string* path) {
  if (!options.executable_path.empty()) {
    *path = options.executable_path;
    return true;
  }
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return false;
  path->assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// <dir>/<base name up to its last '.'>.ini; the whole base name when it has
// no '.'.
std::string IniPathOf(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  std::string base = path.substr(dir.size());
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return dir + base + ".ini";
}

// A whole number in min..max at [http] `key`; absent keeps `*value`. False,
// after an ERROR line, for anything else.
bool ReadHttpCount(const CIniFile& ini, const char* key, int min, int max, int* value) {
  const std::string text = ini.GetString("http", key);
  if (text.empty()) return true;
  long long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || number > max) {
      number = -1;
      break;
    }
    number = number * 10 + (c - '0');
  }
  if (number < min || number > max) {
    LOG_ERROR("CWorkshop::Init", key, " is not a number in ", min, "..", max, ", key:[http] ", key,
              ", value:", text);
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

// A file named at [`section`] `key`: a relative name is taken from the
// INI's directory, as the resource directory is.
std::string ConfigFile(const CIniFile& ini, const char* section, const char* key,
                       const std::string& ini_dir) {
  const std::string name = ini.GetString(section, key);
  if (name.empty() || name[0] == '/') return name;
  return ini_dir + name;
}

// The client port's TLS context from [outer] tls_cert, tls_key and
// tls_client_ca; `*ctx` stays null without them. False, after an ERROR
// line, when they cannot be used.
bool ClientPortTls(const ServerConfig& config, tls::ContextPtr* ctx) {
  if (config.tls_cert.empty() && config.tls_key.empty()) {
    if (config.tls_client_ca.empty()) return true;
    LOG_ERROR("CWorkshop::Init", "[outer] tls_client_ca needs tls_cert and tls_key");
    return false;
  }
  if (config.tls_cert.empty() || config.tls_key.empty()) {
    LOG_ERROR("CWorkshop::Init", "[outer] tls_cert and tls_key go together: both or neither");
    return false;
  }
  std::string error;
  *ctx = tls::ServerContext(config.tls_cert, config.tls_key, config.tls_client_ca, &error);
  if (!*ctx) {
    LOG_ERROR("CWorkshop::Init", "[outer] ", error);
    return false;
  }
  if (tls::ReadableByOthers(config.tls_key)) {
    LOG_WARN("CWorkshop::Init", "[outer] tls_key ", config.tls_key,
             " is readable by others: chmod o-r it (see docs/security.md)");
  }
  return true;
}

// A link's TLS context from [`section`] tls_ca; `*ctx` stays null without
// it. False, after an ERROR line, when the file cannot be used.
bool LinkTls(const char* section, const std::string& ca, tls::ContextPtr* ctx) {
  if (ca.empty()) return true;
  std::string error;
  *ctx = tls::ClientContext(ca, &error);
  if (*ctx) return true;
  LOG_ERROR("CWorkshop::Init", "[", section, "] ", error);
  return false;
}

// [http] addr, timeout, the limits and the files of TLS and the token; the
// port is read with the others. An empty address keeps the loopback one.
bool ReadHttpConfig(const CIniFile& ini, const std::string& ini_dir, ServerConfig* config) {
  const std::string addr = ini.GetString("http", "addr");
  if (!addr.empty()) config->http_addr = addr;
  // Each is read, so one run names every mistake.
  bool ok =
      ReadHttpCount(ini, "timeout", 1, http_limits::kMaxTimeoutSeconds, &config->http_timeout_s);
  ok = ReadHttpCount(ini, "max_connections", 1, http_limits::kMaxConnectionsCeiling,
                     &config->http_max_connections) &&
       ok;
  ok = ReadHttpCount(ini, "max_streams", 0, http_limits::kMaxConnectionsCeiling,
                     &config->http_max_streams) &&
       ok;
  config->http_tls_cert = ConfigFile(ini, "http", "tls_cert", ini_dir);
  config->http_tls_key = ConfigFile(ini, "http", "tls_key", ini_dir);
  config->http_tls_client_ca = ConfigFile(ini, "http", "tls_client_ca", ini_dir);
  config->http_token_file = ConfigFile(ini, "http", "token_file", ini_dir);
  return ok;
}

// Every client, stream and link is a descriptor, and the usual soft limit
// (1,024) is far below what the ports are made to hold: the soft limit goes
// up to the hard one, and the figure is logged so an operator sees what the
// server can hold.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARN("CWorkshop::Start", "descriptor limit unknown: ", std::strerror(errno));
    return;
  }
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (before != limit.rlim_max && setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARN("CWorkshop::Start", "descriptor limit ", before, " could not be raised to ",
             limit.rlim_max, ": ", std::strerror(errno));
    return;
  }
  const auto shown = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
  };
  if (before == limit.rlim_cur) {
    LOG_INFO("CWorkshop::Start", "descriptor limit ", shown(limit.rlim_cur), " (the hard limit)");
  } else {
    LOG_INFO("CWorkshop::Start", "descriptor limit ", shown(limit.rlim_cur),
             " (the hard limit), raised from ", shown(before));
  }
}

// A whole decimal number in 0..`max`; -1 for anything else.
int SmallNumber(const std::string& text, int max) {
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= max ? value : -1;
}

// [main] dumps_kept and stop_dump, [log] level; a value that is not one
// fails the start (after the others were read).
// The limits one client or one address may reach, [outer] idle_timeout_s,
// max_clients_per_address (absent: none) and tls_handshake_timeout_s, and
// [main] stall_warn_s.
bool ReadClientLimits(const CIniFile& ini, ServerConfig* config) {
  bool ok = true;
  const struct {
    const char* section;
    const char* key;
    int min;
    int max;
    int* value;
  } limits[] = {{"outer", "idle_timeout_s", 0, 86400, &config->idle_timeout_s},
                {"outer", "max_clients_per_address", 0, 1000000, &config->max_clients_per_address},
                {"outer", "tls_handshake_timeout_s", 1, 3600, &config->tls_handshake_timeout_s},
                {"main", "stall_warn_s", 1, 3600, &config->stall_warn_s},
                {"main", "max_objects_per_line", 0, 100000000, &config->max_objects_per_line},
                {"log", "max_file_mb", 0, 1048576, &config->log_max_file_mb}};
  for (const auto& limit : limits) {
    const std::string text = ini.GetString(limit.section, limit.key);
    if (text.empty()) continue;
    const int value = SmallNumber(text, limit.max);
    if (value < limit.min) {
      LOG_ERROR("CWorkshop::Init", limit.key, " is not a number in ", limit.min, "..", limit.max,
                ", key:[", limit.section, "] ", limit.key, ", value:", text);
      ok = false;
    } else {
      *limit.value = value;
    }
  }
  return ok;
}

bool ReadOperationConfig(const CIniFile& ini, ServerConfig* config) {
  bool ok = true;
  const std::string kept = ini.GetString("main", "dumps_kept");
  if (!kept.empty()) {
    const int value = SmallNumber(kept, 100000);
    if (value < 0) {
      LOG_ERROR("CWorkshop::Init",
                "dumps_kept is not a number in 0..100000, key:[main] "
                "dumps_kept, value:",
                kept);
      ok = false;
    } else {
      config->dumps_kept = value;
    }
  }
  const std::string stop_dump = ini.GetString("main", "stop_dump");
  if (!stop_dump.empty()) {
    if (stop_dump != "0" && stop_dump != "1") {
      LOG_ERROR("CWorkshop::Init",
                "stop_dump is not 0 or 1, key:[main] stop_dump, value:", stop_dump);
      ok = false;
    } else {
      config->stop_dump = stop_dump == "1";
    }
  }
  const std::string level = ini.GetString("log", "level");
  if (!level.empty()) {
    LogLevel parsed;
    if (!ParseLogLevel(level, &parsed)) {
      LOG_ERROR("CWorkshop::Init",
                "level is not debug, info, warn or error, key:[log] level, "
                "value:",
                level);
      ok = false;
    } else {
      config->log_level = static_cast<int>(parsed);
    }
  }
  return ok;
}

std::string ModuleDir(const WorkshopOptions& options) {
  std::string path;
  return ReadExecutablePath(options, &path) ? DirectoryOf(path) : std::string("./");
}

}  // namespace

int CWorkshop::ModuleStallSignal() { return g_module_stall_signal; }

CWorkshop::CWorkshop(const WorkshopOptions& options)
    : CWorkshop(LoadLogicModule(ModuleDir(options)), options) {}

CWorkshop::CWorkshop(ILogicEvent* logic, const WorkshopOptions& options)
    : options_(options),
      resource_(new CResource()),
      class_set_(new CClassSet()),
      logic_(logic),
      feed_(new CChangeFeed()) {
  // Every event reaches the module through the guard, so a stalled loop can
  // say which call it is in.
  logic_guard_.reset(new CLogicGuard(logic_));
  logic_ = logic_guard_.get();
  core_.reset(new COperateCore(*this));
  timer_.reset(new CTimer(core_.get(), options_.timer_clock));
  order_id_.reset(new COrderId());
  client_front_.reset(new CClientFront());
  http_front_.reset(new CHttpFront());
  mqtt_front_.reset(new CMqttFront());
  line_table_.reset(new CLineTable(*this, *core_, logic_, config_));
  links_.reset(new CLinks(config_, line_table_.get(), options_.links_clock));
}

CWorkshop::~CWorkshop() {
  // The engine goes first: it closes the listener, every connection and every
  // timer without calling back into the parts released below. The HTTP
  // server and the feed's events go before the base they were made on.
  http_front_->Stop();
  mqtt_front_->Stop();
  feed_->Stop();
  core_->http().Stop();
  network_.reset();
}

namespace {

// The registration service is wanted whole or not at all: half of it could
// only fail every tick. Without it the server serves its clients, but never
// learns its manager, so it loads no line and stays unknown.
bool ReadRegistrationConfig(const CIniFile& ini, const ServerConfig& config) {
  const bool has_addr = !config.reg_addr.empty();
  const bool has_port =
      config.reg_port > 0 || !ini.GetString("registration service", "port").empty();
  if (has_addr && !has_port) {
    LOG_ERROR("CWorkshop::Init", "port missing, key:[registration service] port");
    return false;
  }
  if (!has_addr && has_port) {
    LOG_ERROR("CWorkshop::Init", "addr missing, key:[registration service] addr, value:",
              ini.GetString("registration service", "addr"));
    return false;
  }
  return true;
}

}  // namespace

bool CWorkshop::Init() {
  std::string exe_path;
  if (!ReadExecutablePath(options_, &exe_path)) return false;
  const std::string ini_path =
      options_.config_path.empty() ? IniPathOf(exe_path) : options_.config_path;
  const std::string exe_dir = DirectoryOf(exe_path);
  // The INI beside the executable makes this the executable's directory, as
  // it always was; another INI brings its own resources along.
  const std::string ini_dir = options_.config_path.empty() ? exe_dir : DirectoryOf(ini_path);
  config_.ini_path = ini_path;
  ini_dir_ = ini_dir;

  ini_ = CIniFile();
  CIniFile& ini = ini_;
  if (!ini.Load(ini_path)) {
    LOG_ERROR("CWorkshop::Init", "read config failed, file:", ini_path);
    return false;
  }
  // Every value is checked before the start fails, so one run names every
  // mistake of the file.
  bool ok = ReadOperationConfig(ini, &config_);
  if (!ReadClientLimits(ini, &config_)) ok = false;
  // Values outside these bounds leave the defaults in place.
  std::string addr = ini.GetString("outer", "addr");
  if (addr.size() > 4) config_.listen_addr = addr;
  // A port that is not one would have the server listen on a port the
  // system picks, or never reach the service.
  const struct {
    const char* section;
    int* port;
  } ports[] = {{"outer", &config_.listen_port},
               {"registration service", &config_.reg_port},
               {"http", &config_.http_port}};
  for (const auto& entry : ports) {
    int port = 0;
    if (!ini.GetPort(entry.section, "port", &port)) {
      LOG_ERROR("CWorkshop::Init", "port is not a number in 1..65535, key:[", entry.section,
                "] port, value:", ini.GetString(entry.section, "port"));
      ok = false;
      continue;
    }
    if (port > 0) *entry.port = port;
  }
  // Without a client port the system would pick one that no client and no
  // registration service could know.
  if (ini.GetString("outer", "port").empty()) {
    LOG_ERROR("CWorkshop::Init", "port missing, key:[outer] port");
    ok = false;
  }
  if (!ReadHttpConfig(ini, ini_dir, &config_)) ok = false;
  config_.web_dir = exe_dir + "web/";
  addr = ini.GetString("registration service", "addr");
  if (addr.size() > 4) config_.reg_addr = addr;
  if (!ReadRegistrationConfig(ini, config_)) ok = false;
  int workshop_id = ini.GetInt("main", "WorkshopID", -1);
  if (workshop_id >= 0) config_.workshop_id = workshop_id;
  const int stop_wait_s = ini.GetInt("main", "stop_wait_s", config_.stop_wait_s);
  if (stop_wait_s >= 0) config_.stop_wait_s = stop_wait_s;
  config_.delete_keeps_cache = ini.GetInt("main", "delete_keeps_cache", 0) == 1;
  core_->SetDeleteKeepsCache(config_.delete_keeps_cache);
  if (!mqtt_config::Read(ini, config_.workshop_id, ini_dir, &config_.mqtt)) ok = false;
  const std::string resource_path = ini.GetString("resource", "path");
  if (!resource_path.empty()) {
    resource_->SetResourcePath(resource_path[0] == '/' ? resource_path : ini_dir + resource_path);
  } else {
    LOG_ERROR("CWorkshop::Init", "can not found resource path");
  }
  const std::string allow = ini.GetString("console", "connect_allow");
  connect_allow_.reset();
  if (!allow.empty()) {
    std::string error;
    connect_allow_.reset(new CAddressAllow());
    if (!connect_allow_->Parse(allow, &error)) {
      LOG_ERROR("CWorkshop::Init", "key:[console] connect_allow, ", error);
      ok = false;
    }
  }
  config_.tls_cert = ConfigFile(ini, "outer", "tls_cert", ini_dir);
  config_.tls_key = ConfigFile(ini, "outer", "tls_key", ini_dir);
  config_.tls_client_ca = ConfigFile(ini, "outer", "tls_client_ca", ini_dir);
  config_.reg_tls_ca = ConfigFile(ini, "registration service", "tls_ca", ini_dir);
  config_.manager_tls_ca = ConfigFile(ini, "manager", "tls_ca", ini_dir);
  client_tls_.reset();
  reg_tls_.reset();
  manager_tls_.reset();
  if (!ClientPortTls(config_, &client_tls_)) ok = false;
  if (!LinkTls("registration service", config_.reg_tls_ca, &reg_tls_)) ok = false;
  if (!LinkTls("manager", config_.manager_tls_ca, &manager_tls_)) ok = false;
  if (!ok) return false;

  auto* network = new CNetWork();
  network_.reset(network);
  links_->SetTls(network, reg_tls_.get(), manager_tls_.get());
  if (connect_allow_) {
    const CAddressAllow* list = connect_allow_.get();
    network->SetConnectFilter([list](const sockaddr* addr) { return list->Allows(addr); });
  }
  return true;
}

bool CWorkshop::Start() {
  order_id_->SetRoot(options_.data_root);
  if (options_.install_log_sink) SetLogSink(ServerLogSink, FileWriter());
  // A peer that closes while data is being sent must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!Init()) return false;
  if (options_.install_log_sink) SetLogLevel(static_cast<LogLevel>(config_.log_level));
  // Said once, after the level is known: the links will try nothing.
  if (config_.reg_addr.empty()) {
    LOG_INFO("CWorkshop::Start",
             "no registration service configured: no manager, no line will be loaded");
  }
  // Before any port opens; its line at the level the INI asks for.
  if (options_.raise_descriptor_limit) RaiseDescriptorLimit();
  // The engine exists from here on, and with it the links: a start that
  // fails further on still leaves a server whose tick can run.
  links_->Start(network_.get(), logic_, core_.get());
  if (!feed_->Start(network_->GetEventBase())) return false;
  if (!InitLogicClass()) return false;
  if (!order_id_->Init()) return false;
  class_set_->CalculateNeedMemory();

  if (options_.listen_on_any_port) config_.listen_port = 0;
  FrontContext fronts{network_.get(), logic_, core_.get(), &counters_, &config_, feed_.get(), this};
  if (!client_front_->Start(fronts)) return false;
  // Before the loop runs, so no client is accepted in the clear.
  if (client_tls_ && !static_cast<CNetWork*>(network_.get())
                          ->SetListenerTls(client_front_->listener_id(), client_tls_.get(),
                                           config_.tls_handshake_timeout_s * 1000)) {
    LOG_ERROR("CWorkshop::Start", "could not set TLS on the client listener");
    return false;
  }
  // The state report carries the port the tests' listener was given.
  if (options_.listen_on_any_port) config_.listen_port = client_front_->port();
  std::printf("===========start server %s:%d ==============\r\n", config_.listen_addr.c_str(),
              config_.listen_port);
  std::fflush(stdout);
  if (!http_front_->Start(fronts)) return false;
  if (!mqtt_front_->Start(fronts)) return false;

  server_timer_id_ = network_->CreateTimer(options_.server_timer_interval_ms, OnServerTimer, this);
  if (server_timer_id_ < 0) return false;
  pressure_timer_id_ = network_->CreateTimer(kPressureIntervalMs, OnPressureTimer, this);
  if (pressure_timer_id_ < 0) return false;
  logic_->OnStart(core_.get());
  return true;
}

// The class files' attributes go through the logic core's Add, like every
// other attribute appended to a class.
bool CWorkshop::InitLogicClass() {
  COperateCore* core = core_.get();
  CClassLoader loader(*class_set_, resource_->GetResourcePath(),
                      [core](int class_index, const char* name, int type, bool save) {
                        return core->Add(class_index, name, type, save);
                      });
  return loader.InitLogicClass();
}

void CWorkshop::on_timer() {
  // Log sites that repeated in the last second report what they held back.
  FlushSuppressedLogLines();
  ReleaseDeletedObjects();
  {
    stall_watch::RunningCall call("a named timer's TimerFunc");
    timer_->Update();
  }
  core_->WriteChangedObjects();
  // The tick's snapshots are synced as soon as they are in the journal, not
  // at the writer's next interval: a change is durable about a second (and
  // the sync's own time) after it was acknowledged.
  if (IFileWriter* writer = FileWriter()) writer->SyncWhenWritten();
  links_->on_timer();
}

void CWorkshop::on_pressure_timer() {
  IFileWriter* writer = FileWriter();
  if (writer == nullptr) return;
  if (!counters_.writer_holding) {
    if (!writer->Behind()) return;
    // Records are never dropped: while the disk is behind, the clients that
    // produce them wait, in their sockets.
    counters_.writer_holding = true;
    ++counters_.writer_holds;
    held_since_ms_ = SteadyMs();
    client_front_->HoldReads(true);
    const WriterFigures f = writer->Figures();
    LOG_WARN("CWorkshop::WriterPressure",
             "file writer behind, client reads held, queued bytes:", f.queued_bytes,
             ",journal unwritten:", f.journal_pending, ",journal bytes:", f.journal_bytes,
             ",files behind:", f.files_pending);
    return;
  }
  if (!writer->CaughtUp()) return;
  const int64_t held = SteadyMs() - held_since_ms_;
  counters_.writer_holding = false;
  counters_.writer_held_ms += static_cast<uint64_t>(held);
  client_front_->HoldReads(false);
  LOG_WARN("CWorkshop::WriterPressure",
           "file writer caught up, client reads resumed, held ms:", held);
}

void CWorkshop::ReleaseDeletedObjects() { line_table_->ReleaseDeletedObjects(); }

bool CWorkshop::StateMachine(const char* body, int len) {
  return line_table_->StateMachine(body, len);
}

void CWorkshop::SetState(int state) { line_table_->SetState(state); }

int CWorkshop::State() const { return line_table_->State(); }

bool CWorkshop::SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) {
  return links_->SendMsgToManage(msg_id, msg);
}

IFileWriter* CWorkshop::FileWriter() {
  return options_.file_writer != nullptr ? options_.file_writer : CFilesManage::Instance();
}

bool CWorkshop::SendToClient(int conn_id, const char* data, size_t len) {
  return client_front_->SendLine(conn_id, data, len);
}

std::string CWorkshop::ConfigValue(const std::string& section, const std::string& key) const {
  return ini_.GetString(section, key);
}

std::string CWorkshop::ClientListenAddr() const { return client_front_->BoundAddr(); }

bool CWorkshop::CloseClient(int conn_id) { return client_front_->CloseClient(conn_id); }

bool CWorkshop::HttpRequest(const char* url, const char* post_data) {
  return PerformHttpRequest(logic_, core_.get(), url, post_data, connect_allow_.get());
}

int CWorkshop::LineCount() const { return static_cast<int>(line_table_->lines().size()); }

int CWorkshop::LineIdAt(int index) const {
  if (index < 0) return -1;
  for (const auto& entry : line_table_->lines()) {
    if (index-- == 0) return entry.first;
  }
  return -1;
}

int CWorkshop::ObjectCount(int line_id) const {
  // An object stays in the factory that made it when `SetLineId` moves it,
  // so it is counted by the line it is on now, wherever it was made; the
  // factories keep that count as objects come, go and move.
  if (line_table_->FactoryOf(line_id) == nullptr) return -1;
  return line_table_->ObjectsOn(line_id);
}

ILogicInfo& CWorkshop::Info() { return core_->info(); }

int CWorkshop::LastLineId() const {
  CLineFactory* factory = core_->factory();
  CLine* line = factory != nullptr ? factory->GetLine() : nullptr;
  return line != nullptr ? line->GetLineId() : -1;
}

bool CWorkshop::ForEachObject(int line_id, std::string_view prefix,
                              const ObjectVisitor& visit) const {
  const CLineFactory* factory = line_table_->FactoryOf(line_id);
  if (factory == nullptr) return false;
  factory->ForEachObject(prefix,
                         [&](CObject* object) { visit(object->GetName(), object->GetScript()); });
  return true;
}

int CWorkshop::ObjectPage(int line_id, std::string_view prefix, size_t offset, size_t limit,
                          const ObjectVisitor& visit) const {
  const CLineFactory* factory = line_table_->FactoryOf(line_id);
  if (factory == nullptr) return -1;
  const size_t total = factory->ForEachObjectPage(prefix, offset, limit, [&](CObject* object) {
    visit(object->GetName(), object->GetScript());
  });
  return static_cast<int>(total);
}

bool CWorkshop::ForEachAttr(int line_id, const std::string& name, std::string* class_name,
                            const AttrVisitor& visit) const {
  const CLineFactory* factory = line_table_->FactoryOf(line_id);
  CObject* object = factory != nullptr ? factory->FindObj(name.c_str()) : nullptr;
  if (object == nullptr) return false;
  *class_name = object->GetScript();
  const int count = static_cast<int>(object->GetAttrCount());
  for (int i = 0; i < count; ++i) visit(CChangeFeed::ValueAt(object, i));
  return true;
}

uint64_t CWorkshop::OrderIdsGiven() const { return order_id_->given(); }
