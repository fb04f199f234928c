/*
 * Stands in for the server by storing what is sent through it in public vectors that a test reads
 * afterwards. Payloads are copied into strings, so records outlive the caller's buffers. At most
 * one line exists at a time; it comes from the context's own registry, and its object changes go
 * to the context's feed.
 */
#include "tests/support/fake_context.h"

#include <google/protobuf/message_lite.h>

#include "server/objects/line.h"
#include "server/objects/object_factory.h"

namespace testing_support {

bool KeepingWriter::PushMsg(int kind, int type, const void* payload, int length) {
  records.push_back(Record{
      kind, type, std::string(static_cast<const char*>(payload), static_cast<size_t>(length))});
  return true;
}

FakeContext::FakeContext(const std::string& resource_dir) {
  resource.SetResourcePath(resource_dir);
}

FakeContext::~FakeContext() {
  // Runs before the members are destroyed, so the registry is still there to take the line back.
  if (line_ != nullptr) classes.Recycle(line_);
}

CLine* FakeContext::MakeLine(int line_id) {
  int index = -1;
  // The class is registered on the first call only; later calls find its index.
  if (!classes.GetIndex("Line", index)) {
    classes.AddCreator("Line", "TYPE_LINE");
    if (!classes.GetIndex("Line", index)) return nullptr;
  }
  CLine* line = dynamic_cast<CLine*>(classes.Create(this, index));
  if (line == nullptr) return nullptr;
  line->SetLineId(line_id);
  line->GetOwnFactory()->SetChangeSink(&feed);
  // The former line goes back only once the new one is ready, so a failed call leaves it in place.
  // Pointers from an earlier call must not be used after this.
  if (line_ != nullptr) classes.Recycle(line_);
  line_ = line;
  line_id_ = line_id;
  return line;
}

bool FakeContext::SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) {
  to_manager.emplace_back(msg_id, msg.SerializeAsString());
  return true;
}

bool FakeContext::SendToClient(int conn_id, const char* data, size_t len) {
  to_clients.emplace_back(conn_id, std::string(data, len));
  // Counts two bytes more than the text: a 9-byte reply adds 11.
  counters.bytes_out += len + 2;
  return true;
}

bool FakeContext::HttpRequest(const char* url, const char* post_data) {
  http.emplace_back(url, post_data);
  return true;
}

int FakeContext::LineIdAt(int index) const { return index == 0 && line_ ? line_id_ : -1; }

int FakeContext::ObjectCount(int line_id) const {
  if (line_ == nullptr || line_id != line_id_) return -1;
  return static_cast<int>(line_->GetOwnFactory()->ObjectCount());
}

}  // namespace testing_support
