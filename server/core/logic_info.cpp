/*
 * Answers a module's questions about the running server by reading the context, or the core for
 * attribute types, at the moment of the call. Only the start time and the last texts handed out
 * are kept here. Each getter returning built text has its own string member, so its pointer holds
 * until that same getter is called again. CloseClient and Log go the other way and act on the
 * server's side.
 */
#include "server/core/logic_info.h"

#include "base/log.h"
#include "server/core/logic_context.h"
#include "server/core/operate_core.h"
#include "server/core/server_counters.h"
#include "server/feed/change_feed.h"
#include "server/services/timer.h"
#include "server/writer/file_writer.h"

// The executable exports this (it is linked with its symbols visible), so a
// module finds it with dlsym at run time and links against nothing.
extern "C" ILogicInfo* GetLogicInfo(ILogicCore* core) {
  // The cast gives null for a null core or one of another class, and the caller then gets null
  // too.
  auto* operate = dynamic_cast<COperateCore*>(core);
  return operate != nullptr ? &operate->info() : nullptr;
}

// The core passes itself while its own constructor is still running, so the pointer is only stored
// here and must not be called through yet. Uptime counts from this moment, not from the server
// reaching OPEN.
CLogicInfo::CLogicInfo(ILogicContext& context, COperateCore* core)
    : context_(context), core_(core), started_(std::chrono::steady_clock::now()) {}

unsigned long long CLogicInfo::GetUptimeMs() {
  // The steady clock never runs backwards, so setting the system time cannot make the difference
  // negative and wrap it in the unsigned result.
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

int CLogicInfo::GetState() { return context_.State(); }

int CLogicInfo::GetLineCount() { return context_.LineCount(); }

int CLogicInfo::GetLineIdAt(int index) { return context_.LineIdAt(index); }

int CLogicInfo::GetObjectCount(int line_id) { return context_.ObjectCount(line_id); }

int CLogicInfo::GetClientCount() { return context_.Counters().clients; }

int CLogicInfo::GetTimerCount() { return static_cast<int>(context_.Timers().LiveCount()); }

unsigned long long CLogicInfo::GetRequestCount() { return context_.Counters().requests; }

unsigned long long CLogicInfo::GetBytesIn() { return context_.Counters().bytes_in; }

unsigned long long CLogicInfo::GetBytesOut() { return context_.Counters().bytes_out; }

unsigned long long CLogicInfo::GetWriterQueuedBytes() {
  IFileWriter* writer = context_.FileWriter();
  // Without a writer the answer is 0, the same as for an empty queue.
  return writer != nullptr ? writer->QueuedBytes() : 0;
}

unsigned long long CLogicInfo::GetWriterDroppedRecords() {
  IFileWriter* writer = context_.FileWriter();
  return writer != nullptr ? writer->DroppedRecords() : 0;
}

const char* CLogicInfo::GetWriterFigures() {
  IFileWriter* writer = context_.FileWriter();
  // Without a writer a default WriterFigures fills in, so the text keeps the same keys in the same
  // order. The first three values come from the server counters and do not depend on the writer
  // pointer.
  const WriterFigures f = writer != nullptr ? writer->Figures() : WriterFigures{};
  const ServerCounters& c = context_.Counters();
  writer_figures_ = "writer_holding=" + std::to_string(c.writer_holding ? 1 : 0) +
                    " writer_holds=" + std::to_string(c.writer_holds) +
                    " writer_held_ms=" + std::to_string(c.writer_held_ms) +
                    " journal_bytes=" + std::to_string(f.journal_bytes) +
                    " journal_unwritten=" + std::to_string(f.journal_pending) +
                    " files_behind=" + std::to_string(f.files_pending) +
                    " journal_age_ms=" + std::to_string(f.journal_age_ms) +
                    " files_age_ms=" + std::to_string(f.files_age_ms) +
                    " writer_accepted=" + std::to_string(f.accepted) +
                    " writer_durable=" + std::to_string(f.durable) +
                    " writer_failures=" + std::to_string(f.write_failures);
  return writer_figures_.c_str();
}

int CLogicInfo::GetAttrType(const char* name, const char* attr) {
  // Null names are accepted, as the core reads them as "". Before the first line no object is
  // found and the result is -2.
  return core_->AttrTypeOf(name, attr);
}

unsigned long long CLogicInfo::GetFeedChanges() { return context_.Feed().changes(); }

unsigned long long CLogicInfo::GetFeedDelivered() { return context_.Feed().delivered(); }

unsigned long long CLogicInfo::GetFeedCoalesced() { return context_.Feed().coalesced(); }

const char* CLogicInfo::GetConfigValue(const char* section, const char* key) {
  // ConfigValue returns a temporary, so the text is kept in the member; a pointer into the
  // temporary would dangle on return. A caller needing two values must copy the first before
  // asking for the second. Null arguments become "" because a std::string cannot be built from
  // null.
  config_value_ =
      context_.ConfigValue(section != nullptr ? section : "", key != nullptr ? key : "");
  return config_value_.c_str();
}

const char* CLogicInfo::GetClientListenAddr() {
  listen_addr_ = context_.ClientListenAddr();
  return listen_addr_.c_str();
}

bool CLogicInfo::CloseClient(int conn_id) { return context_.CloseClient(conn_id); }

void CLogicInfo::Log(int level, const char* where, const char* text) {
  const char* func = where != nullptr ? where : "ILogicInfo::Log";
  const char* line = text != nullptr ? text : "";
  switch (level) {
    case 0:
      LOG_DEBUG(func, line);
      break;
    case 1:
      LOG_INFO(func, line);
      break;
    case 2:
      LOG_WARN(func, line);
      break;
    // Any level other than 0, 1 or 2, negative ones included, is logged as an error.
    default:
      LOG_ERROR(func, line);
  }
}

const char* CLogicInfo::GetConfigDir() {
  config_dir_ = context_.ConfigDir();
  return config_dir_.c_str();
}

// All four pointers must be valid, as they are written without a check, even when the result is
// false. The result tells whether MQTT is enabled, not whether it is connected: enabled but
// offline gives true with *connected at 0.
bool CLogicInfo::GetMqttFigures(int* connected, unsigned long long* published,
                                unsigned long long* coalesced, unsigned long long* dropped) {
  const ServerCounters& c = context_.Counters();
  *connected = c.mqtt_connected ? 1 : 0;
  *published = c.mqtt_published;
  *coalesced = c.mqtt_coalesced;
  *dropped = c.mqtt_dropped;
  return c.mqtt_enabled;
}
