#include "server/workshop.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "network/cnetwork.h"
#include "server/objects/class_loader.h"
#include "server/objects/class_set.h"
#include "server/writer/files_manage.h"
#include "server/frame_reader.h"
#include "base/ini_file.h"
#include "base/log.h"
#include "server/logic_info.h"
#include "server/writer/log_sink.h"
#include "server/operate_core.h"
#include "server/services/orderid.h"
#include "server/objects/resource.h"
#include "server/services/timer.h"
#include "tools/thunk.h"

namespace {

// Engine callbacks are plain functions; the owner pointer is the server.
void OnClientRead(void* user, int conn_id, const char* data, int len) {
  CWorkshop* server = static_cast<CWorkshop*>(user);
  if (len > 0) server->info().CountIn(static_cast<uint64_t>(len));
  server->clients().ReceiveData(conn_id, data, len);
}
void OnServerTimer(void* user, int /*timer_id*/, float /*elapsed*/) {
  static_cast<CWorkshop*>(user)->on_timer();
}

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
  if (logic == nullptr) {
    std::fprintf(stderr, "workshop: GetLogicEvent of %s gave no module object\n", path.c_str());
    std::exit(2);
  }
  return logic;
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

}  // namespace

const char* StateName(int state) {
  switch (state) {
    case kStateUnknown:
      return "unknown";
    case kStateOpen:
      return "OPEN";
    case kStateClose:
      return "close";
    default:
      return "not ready";
  }
}

CWorkshop::CWorkshop() : clients_(this) {
  Construct();
  std::string path;
  logic_ = LoadLogicModule(ReadExecutablePath(&path) ? DirectoryOf(path) : std::string("./"));
}

CWorkshop::CWorkshop(ILogicEvent* logic) : clients_(this) {
  Construct();
  logic_ = logic;
}

void CWorkshop::Construct() {
  serial_buffer_.reset(new char[kSerialBufferBytes]);
  resource_.reset(new CResource());
  core_.reset(new COperateCore(this));
  class_set_.reset(new CClassSet());
  timer_.reset(new CTimer(core_.get()));
  order_id_.reset(new COrderId());
  info_.reset(new CLogicInfo(this));
  manager_reader_.reset(new CFrameReader());
  reg_reader_.reset(new CFrameReader());
}

CWorkshop::~CWorkshop() {
  // The engine goes first: it closes the listener, every connection and every
  // timer without calling back into members released below.
  network_.reset();
}

void CWorkshop::SetTimerClock(std::function<uint32_t()> tick) {
  timer_.reset(new CTimer(core_.get(), std::move(tick)));
}

IFileWriter* CWorkshop::file_writer() {
  return file_writer_ != nullptr ? file_writer_ : CFilesManage::Instance();
}

bool CWorkshop::ReadExecutablePath(std::string* path) const {
  if (!exe_path_override_.empty()) {
    *path = exe_path_override_;
    return true;
  }
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return false;
  path->assign(buffer, static_cast<size_t>(n));
  return true;
}

bool CWorkshop::Init() {
  std::string exe_path;
  if (!ReadExecutablePath(&exe_path)) return false;
  const std::string ini_path = IniPathOf(exe_path);
  exe_dir_ = DirectoryOf(exe_path);

  CIniFile ini;
  if (!ini.Load(ini_path)) {
    LOG_ERROR("CWorkshop::Init", "read config failed");
    return false;
  }
  // Values outside these bounds leave the defaults in place.
  std::string addr = ini.GetString("outer", "addr");
  if (addr.size() > 4) config_.listen_addr = addr;
  // A port that is not one would have the server listen on a port the
  // system picks, or never reach the service.
  const struct {
    const char* section;
    int* port;
  } ports[] = {{"outer", &config_.listen_port}, {"registration service", &config_.reg_port}};
  for (const auto& entry : ports) {
    int port = 0;
    if (!ini.GetPort(entry.section, "port", &port)) {
      LOG_ERROR("CWorkshop::Init", "port is not a number in 1..65535, key:[", entry.section,
                "] port, value:", ini.GetString(entry.section, "port"));
      return false;
    }
    if (port > 0) *entry.port = port;
  }
  addr = ini.GetString("registration service", "addr");
  if (addr.size() > 4) config_.reg_addr = addr;
  int workshop_id = ini.GetInt("main", "WorkshopID", -1);
  if (workshop_id >= 0) config_.workshop_id = workshop_id;
  const std::string resource_path = ini.GetString("resource", "path");
  if (!resource_path.empty()) {
    resource_->SetResourcePath(exe_dir_ + resource_path);
  } else {
    LOG_ERROR("CWorkshop::Init", "can not found resource path");
  }

  network_.reset(new CNetWork());
  return true;
}

bool CWorkshop::Start() {
  order_id_->SetRoot(data_root_);
  if (install_log_sink_) SetLogSink(ServerLogSink, file_writer());
  // A peer that closes while data is being sent must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!Init()) return false;
  if (!InitLogicClass()) return false;
  if (!order_id_->Init()) return false;
  class_set_->CalculateNeedMemory();

  if (listen_on_any_port_) config_.listen_port = 0;
  listener_id_ =
      network_->StartServer(config_.listen_addr.c_str(), static_cast<uint32_t>(config_.listen_port),
                            Thunk<&CWorkshop::on_accept>::ContextFirst,
                            Thunk<&CWorkshop::on_close>::ContextFirst, OnClientRead, this);
  if (listener_id_ < 0) return false;
  if (listen_on_any_port_) config_.listen_port = network_->GetServerPort(listener_id_);
  std::printf("===========start server %s:%d ==============\r\n", config_.listen_addr.c_str(),
              config_.listen_port);
  std::fflush(stdout);

  server_timer_id_ = network_->CreateTimer(server_timer_interval_ms_, OnServerTimer, this);
  if (server_timer_id_ < 0) return false;
  logic_->OnStart(core_.get());
  return true;
}

// The class files' attributes go through the logic core's Add, like every
// other attribute appended to a class.
CClassLoader CWorkshopClassLoader(CWorkshop& server) {
  COperateCore* core = server.core();
  return CClassLoader(server.GetClassSet(), server.GetResource().GetResourcePath(),
                      [core](int class_index, const char* name, int type, bool save) {
                        return core->Add(class_index, name, type, save);
                      });
}

bool CWorkshop::InitLogicClass() { return CWorkshopClassLoader(*this).InitLogicClass(); }

bool CWorkshop::LoadLogicClass(rapidxml::xml_node<char>* element) {
  return CWorkshopClassLoader(*this).LoadLogicClass(element);
}

bool CWorkshop::LoadByFile(int class_index, const char* path) {
  return CWorkshopClassLoader(*this).LoadByFile(class_index, path);
}

void CWorkshop::on_accept(int /*listener_id*/, int conn_id, const char* ip, uint32_t port) {
  LOG_INFO("CWorkshop::on_accept", "client accept: ", ip, ":", port, ", connid:", conn_id);
  clients_.AddClient(conn_id, ip, static_cast<int>(port));
  info_->CountAccept();
  logic_->OnClientAccept(core_.get(), conn_id, ip, static_cast<int>(port));
}

void CWorkshop::on_close(int conn_id, const char* ip, uint32_t port) {
  clients_.RemoveClient(conn_id);
  info_->CountClose();
  LOG_INFO("CWorkshop::on_close", "client close: ", ip, ":", port, " connid:", conn_id);
  logic_->OnClientClose(core_.get(), conn_id, ip, static_cast<int>(port));
}

bool CWorkshop::ProcessMsg(int conn_id, const char* line, int len) {
  if (len < 4) {
    LOG_ERROR("CWorkshop::ProcessMsg", "error msg:", line != nullptr ? 1 : 0);
    return false;
  }
  std::memcpy(serial_buffer_.get(), line, static_cast<size_t>(len));
  serial_buffer_[len] = '\0';
  info_->CountRequest();
  logic_->OnClientMsg(core_.get(), conn_id, serial_buffer_.get(), len);
  return true;
}
