/*
 * Answers questions about the running server. GetLogicInfo leads from a core to the CLogicInfo of
 * the server that owns it, and the methods here read their figures at the moment of the call from
 * the owner's lines, timers and core and from the file writer.
 */
#include "server/logic_info.h"

#include "server/writer/files_manage.h"
#include "server/objects/line.h"
#include "server/objects/object_factory.h"
#include "server/operate_core.h"
#include "server/services/timer.h"
#include "server/workshop.h"

// The executable exports this (it is linked with its symbols visible), so a
// module finds it with dlsym at run time and links against nothing.
extern "C" ILogicInfo* GetLogicInfo(ILogicCore* core) {
  // A null core, or one that is not a COperateCore, gives nullptr.
  auto* operate = dynamic_cast<COperateCore*>(core);
  return operate != nullptr ? &operate->owner()->info() : nullptr;
}

CLogicInfo::CLogicInfo(CWorkshop* owner)
    : owner_(owner), started_(std::chrono::steady_clock::now()) {}

unsigned long long CLogicInfo::GetUptimeMs() {
  // The steady clock keeps the uptime unaffected by changes to the system time.
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

int CLogicInfo::GetState() { return owner_->state(); }

int CLogicInfo::GetLineCount() { return static_cast<int>(owner_->lines().size()); }

int CLogicInfo::GetLineIdAt(int index) {
  if (index < 0) return -1;
  for (const auto& entry : owner_->lines()) {
    // With index 2, two entries pass while it falls to 0 and the third answers.
    if (index-- == 0) return entry.first;
  }
  return -1;
}

int CLogicInfo::GetObjectCount(int line_id) {
  const auto found = owner_->lines().find(line_id);
  // -1 tells an unknown or unbuilt line from one without a factory, which counts 0 objects.
  if (found == owner_->lines().end() || found->second.line == nullptr) return -1;
  const CLineFactory* factory = found->second.line->GetOwnFactory();
  return factory != nullptr ? static_cast<int>(factory->ObjectCount()) : 0;
}

int CLogicInfo::GetTimerCount() { return static_cast<int>(owner_->timer().LiveCount()); }

unsigned long long CLogicInfo::GetWriterQueuedBytes() {
  // Does not bring the writer into being just to read a figure; without one the answer is 0.
  CFilesManage* files = CFilesManage::InstanceIfCreated();
  return files != nullptr ? files->QueuedBytes() : 0;
}

unsigned long long CLogicInfo::GetWriterDroppedRecords() {
  CFilesManage* files = CFilesManage::InstanceIfCreated();
  return files != nullptr ? files->DroppedRecords() : 0;
}

int CLogicInfo::GetAttrType(const char* name, const char* attr) {
  return owner_->core()->AttrTypeOf(name, attr);
}
