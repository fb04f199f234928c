// A logic core's surroundings without a server: a class registry and
// resource store of its own, the named timers and order ids, a writer that
// keeps what it is given, and records of everything the core sends. A test
// (or a fuzz target) builds a COperateCore on it and a line to act on.
// Ownership: the test's; it owns the line it made, which goes back to the
// registry with it.
// Thread: the thread that made it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/core/logic_context.h"
#include "server/core/server_counters.h"
#include "server/core/server_state.h"
#include "server/feed/change_feed.h"
#include "server/objects/class_set.h"
#include "server/objects/resource.h"
#include "server/services/orderid.h"
#include "server/services/timer.h"
#include "server/writer/file_writer.h"

class CLine;

namespace testing_support {

// Keeps every record as (kind, type, payload).
class KeepingWriter : public IFileWriter {
 public:
  struct Record {
    int kind;
    int type;
    std::string payload;
  };
  bool PushMsg(int kind, int type, const void* payload, int length) override;
  uint64_t QueuedBytes() override { return queued_bytes; }
  uint64_t DroppedRecords() const override { return dropped; }
  bool Idle() const override { return true; }

  std::vector<Record> records;
  uint64_t queued_bytes = 0;
  uint64_t dropped = 0;
};

class FakeContext : public ILogicContext {
 public:
  // Configuration records are read from `resource_dir`. Named timers run
  // with no core.
  explicit FakeContext(const std::string& resource_dir);
  ~FakeContext();

  // A line of a "Line" class with id `line_id`, for the core's SetFactory.
  // nullptr when the registry cannot make one.
  CLine* MakeLine(int line_id);

  CClassSet& GetClassSet() override { return classes; }
  CResource& GetResource() override { return resource; }
  bool SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) override;
  ILogicEvent* Logic() override { return logic; }
  IFileWriter* FileWriter() override { return &writer; }
  CTimer& Timers() override { return timers; }
  COrderId& OrderIds() override { return order_ids; }
  CChangeFeed& Feed() override { return feed; }
  int State() const override { return state; }
  const std::string& DataRoot() const override { return data_root; }
  INetWork* Network() override { return nullptr; }
  bool SendToClient(int conn_id, const char* data, size_t len) override;
  bool HttpRequest(const char* url, const char* post_data) override;
  const ServerCounters& Counters() const override { return counters; }
  int LineCount() const override { return line_ != nullptr ? 1 : 0; }
  int LineIdAt(int index) const override;
  int ObjectCount(int line_id) const override;

  CClassSet classes;
  CResource resource;
  CTimer timers{nullptr};
  COrderId order_ids;
  // Without an engine: changes wait for Deliver.
  CChangeFeed feed;
  KeepingWriter writer;
  ServerCounters counters;
  ILogicEvent* logic = nullptr;
  int state = kStateOpen;
  std::string data_root = ".";
  // What the core sent: (message id, serialised body), (connection, text),
  // and the requested URLs with their bodies.
  std::vector<std::pair<int, std::string>> to_manager;
  std::vector<std::pair<int, std::string>> to_clients;
  std::vector<std::pair<std::string, std::string>> http;

 private:
  CLine* line_ = nullptr;
  int line_id_ = -1;
};

}  // namespace testing_support
