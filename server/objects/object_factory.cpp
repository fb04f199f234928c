/*
 * Keeps one line's objects in a table whose indexes are reused, and finds them through hash slots
 * that point into that table. Creation takes an index, fills the entry and then indexes its name;
 * deletion unindexes the name, clears the entry and parks the object until ReleaseDeleted. The
 * index compares the entry's name, not the object's own, so that copy must stay unchanged while a
 * slot points at it. Changed objects wait in a separate list for TakeChanged. Snapshots leave as a
 * message to the manager or as a record for the file writer.
 */
#include "server/objects/object_factory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/log.h"
#include "network/s2s.pb.h"
#include "server/objects/class_set.h"
#include "server/objects/line.h"
#include "server/objects/object.h"
#include "server/objects/object_host.h"
#include "server/writer/file_record.h"
#include "server/writer/file_writer.h"

namespace {

// The 68-byte head of a cache record: line id, then the name NUL-padded in
// a 64-byte field. False when the name does not fit with its NUL.
bool CacheHead(const char* func, int line_id, const char* name, std::vector<char>* payload) {
  // With a 64-byte field, a name of 63 bytes fits and one of 64 is refused.
  const size_t n = std::strlen(name);
  if (n >= static_cast<size_t>(kCacheNameField)) {
    LOG_ERROR(func, "object name too long, name:", name);
    return false;
  }
  payload->assign(kCacheHeaderBytes, '\0');
  std::memcpy(payload->data(), &line_id, sizeof(int32_t));
  std::memcpy(payload->data() + sizeof(int32_t), name, n);
  return true;
}

uint32_t HashOf(std::string_view name) {
  return static_cast<uint32_t>(std::hash<std::string_view>()(name));
}

}  // namespace

CLineFactory::CLineFactory(IObjectHost* server, CLine* line, CClassSet* classes,
                           int64_t max_next_index)
    : server_(server), line_(line), classes_(classes), max_next_index_(max_next_index) {}

CLineFactory::~CLineFactory() {
  // Deleted objects have left the table, so the two loops never meet the same object.
  for (CObject* object : deleted_) Destroy(object);
  // Objects still alive when the line goes are given back as well.
  for (ObjectEntry& entry : table_) {
    if (entry.object != nullptr) Destroy(entry.object);
  }
}

void CLineFactory::Destroy(CObject* object) {
  if (classes_ != nullptr) {
    classes_->Recycle(object);
  } else {
    delete object;
  }
}

CObject* CLineFactory::Create(const char* name, const char* script) {
  if (name == nullptr) name = "";
  if (script == nullptr) script = "";
  int class_index = -1;
  if (classes_ == nullptr || !classes_->GetIndex(script, class_index)) {
    LOG_ERROR("CLineFactory::Create", "no create, script:", script);
    return nullptr;
  }
  // "" marks a free entry, and a second object under a name would be
  // unreachable; both would break the name index.
  if (name[0] == '\0' || GetObjIndex(name) >= 0) {
    LOG_ERROR("CLineFactory::Create", "object name empty or in use, name:", name);
    return nullptr;
  }
  CObject* object = classes_->Create(server_, class_index);
  if (object == nullptr) return nullptr;
  // Taken only once the object exists, so a failed creation uses up no index.
  const int index = TakeIndex();
  object->SetFactory(this);
  object->SetName(name);
  object->SetScript(script);
  // The snapshot of an object lies under its line's directory.
  if (line_ != nullptr) object->SetLineId(line_->GetLineId());
  // The entry must be filled before IndexName, which reads the name from it.
  table_[static_cast<size_t>(index)] = ObjectEntry{name, object};
  IndexName(index);
  // DeleteObj subtracts under the id the object carries by then, so a counted object's id must
  // change through SetObjectLineId, or another line's count would drop.
  if (line_counts_ != nullptr) line_counts_->Add(object->GetLineId(), 1);
  if (sink_ != nullptr) sink_->OnObjectMade(object);
  return object;
}

void CLineFactory::SetObjectLineId(CObject* object, int line_id) {
  const int old_line_id = object->GetLineId();
  object->SetLineId(line_id);
  // A deleted object left the counts already.
  if (line_counts_ == nullptr || object->IsDeleted() || old_line_id == line_id) return;
  line_counts_->Add(old_line_id, -1);
  line_counts_->Add(line_id, 1);
}

void CLineFactory::SetLineCounts(CLineCounts* counts) {
  if (counts == line_counts_) return;
  for (const ObjectEntry& entry : table_) {
    if (entry.object == nullptr) continue;
    if (line_counts_ != nullptr) line_counts_->Add(entry.object->GetLineId(), -1);
    if (counts != nullptr) counts->Add(entry.object->GetLineId(), 1);
  }
  line_counts_ = counts;
}

// Hands out a freed index if one waits, else the next new one. The table grows when the new index
// equals its size: next_index_ 1 gives size 2, 3 gives 6, 7 gives 14. Growth moves the entries, so
// a reference into table_ must not be kept across a call.
int CLineFactory::TakeIndex() {
  if (!free_indexes_.empty()) {
    const int index = free_indexes_.back();
    free_indexes_.pop_back();
    return index;
  }
  if (next_index_ - 1 == static_cast<int64_t>(table_.size())) {
    if (next_index_ >= max_next_index_) {
      LOG_ERROR("CLineFactory::Create", "too many object created, abort!");
      std::printf("(CLineFactory::Create)too many objects created, abort!");
      std::fflush(stdout);
      std::abort();
    }
    table_.resize(static_cast<size_t>(2 * next_index_));
  }
  return static_cast<int>(next_index_++ - 1);
}

void CLineFactory::DeleteObj(CObject* object) {
  if (object == nullptr) return;
  if (object->IsDeleted()) {
    LOG_WARN("CLineFactory::DeleteObj", "object already deleted, config:", object->GetConfig(),
             ",name:", object->GetName());
    return;
  }
  int index = GetObjIndex(object->GetName());
  // The object may have been renamed since it was filed.
  if (index < 0 || table_[static_cast<size_t>(index)].object != object) index = EntryOf(object);
  if (index < 0) {
    LOG_WARN("CLineFactory::DeleteObj", "object not in factory, name:", object->GetName());
    return;
  }
  // Set before the sink hears of the end, so that a MarkChanged from here on cannot list the
  // object again.
  object->SetDeleted(true);
  if (line_counts_ != nullptr) line_counts_->Add(object->GetLineId(), -1);
  NotifyEnded(object);
  if (object->changed_slot() >= 0) {
    // Blanked in place because the other listed objects remember their positions; TakeChanged
    // skips the nulls.
    changed_[static_cast<size_t>(object->changed_slot())] = nullptr;
    object->SetChangedSlot(-1);
  }
  object->SetChanged(false);
  ObjectEntry& entry = table_[static_cast<size_t>(index)];
  // Searched by the entry's name, which still matches after the object is renamed, and before the
  // entry is cleared, since FindSlot compares names in the table.
  const size_t slot = FindSlot(entry.name, HashOf(entry.name));
  if (slots_[slot].index == index) UnindexName(slot);
  entry = ObjectEntry{};
  free_indexes_.push_back(index);
  deleted_.push_back(object);
}

void CLineFactory::MarkChanged(CObject* object) {
  object->SetChanged(true);
  // The slot, not the flag, tells whether the object is listed: SaveToCache clears the flag
  // without touching the list.
  if (object->changed_slot() >= 0 || object->IsDeleted()) return;
  object->SetChangedSlot(static_cast<int>(changed_.size()));
  changed_.push_back(object);
}

void CLineFactory::TakeChanged(std::vector<CObject*>* out) {
  out->clear();
  std::swap(*out, changed_);
  // Closes the gaps that deletions left: A, null, B becomes A, B with kept at 2, and the tail is
  // cut.
  size_t kept = 0;
  for (CObject* object : *out) {
    if (object == nullptr) continue;
    object->SetChangedSlot(-1);
    (*out)[kept++] = object;
  }
  out->resize(kept);
}

void CLineFactory::ReleaseDeleted() {
  for (CObject* object : deleted_) Destroy(object);
  deleted_.clear();
}

int CLineFactory::EntryOf(CObject* object) const {
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].object == object) return static_cast<int>(i);
  }
  return -1;
}

CObject* CLineFactory::FindObj(const char* name) const {
  const int index = GetObjIndex(name);
  return index >= 0 ? table_[static_cast<size_t>(index)].object : nullptr;
}

int CLineFactory::GetObjIndex(const char* name) const {
  // Without slots, the mask in FindSlot would wrap to the largest size_t and the probe would read
  // outside the vector.
  if (name == nullptr || name[0] == '\0' || slots_.empty()) return -1;
  const std::string_view wanted(name);
  // A miss ends at a free slot, whose index is -1, so it needs no test of its own.
  return slots_[FindSlot(wanted, HashOf(wanted))].index;
}

// Probes from the hash's home slot, wrapping at the end. The mask works because the size is a
// power of two, and the loop ends because IndexName keeps at least half the slots free. The slots
// must not be empty.
size_t CLineFactory::FindSlot(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const NameSlot& slot = slots_[at];
    if (slot.index < 0) return at;
    if (slot.hash == hash && table_[static_cast<size_t>(slot.index)].name == name) return at;
  }
}

void CLineFactory::IndexName(int index) {
  // Grows before the names pass half the slots: 16 slots hold 8 names, and the ninth makes it 32.
  if ((named_ + 1) * 2 > slots_.size()) {
    // Twice the size, every name placed again.
    std::vector<NameSlot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const NameSlot& slot : old) {
      if (slot.index < 0) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].index >= 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  const std::string& name = table_[static_cast<size_t>(index)].name;
  const uint32_t hash = HashOf(name);
  slots_[FindSlot(name, hash)] = NameSlot{hash, index};
  ++named_;
}

void CLineFactory::UnindexName(size_t slot) {
  // Backward shift: each later slot of the run that may move into the hole
  // does, so no probe ever stops early at a freed slot.
  const size_t mask = slots_.size() - 1;
  size_t hole = slot;
  for (size_t at = (hole + 1) & mask; slots_[at].index >= 0; at = (at + 1) & mask) {
    // With 16 slots and the hole at 3, a name at 4 with home 3 moves to 3 and the hole becomes 4;
    // a name at 5 with home 5 then stays, as its probe starts past the hole. Across the end, with
    // the hole at 15, a name at 0 with home 15 moves too.
    const size_t home = slots_[at].hash & mask;
    // Stays when its home lies cyclically in (hole, at].
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    slots_[hole] = slots_[at];
    hole = at;
  }
  slots_[hole] = NameSlot{};
  --named_;
}

bool CLineFactory::SaveObject(const char* name, const char* info) {
  CObject* object = FindObj(name);
  if (object == nullptr) return false;
  std::string snapshot;
  // Save leaves the change mark alone, so sending to the manager does not count as writing the
  // cache file.
  object->Save(snapshot, false);
  s2s::SaveDataRequest request;
  request.set_uid(name);
  request.set_val(snapshot);
  request.set_logic_val(info != nullptr ? info : "");
  const bool sent =
      server_ != nullptr && server_->SendMsgToManage(s2s::SaveObject_Request, request);
  LOG_INFO("CLineFactory::SaveObject", "save object:", name, sent ? " success" : " failed");
  return sent;
}

bool CLineFactory::SaveToCache(int line_id, CObject* object, IFileWriter* writer) {
  std::vector<char> payload;
  // Checked first, so a name that does not fit returns with the change mark still as it was.
  if (!CacheHead("CLineFactory::SaveToCache", line_id, object->GetName(), &payload)) return false;
  std::string text;
  object->Save(text, true);
  // The file now holds every value the object has.
  object->SetChanged(false);
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back('\0');
  // A full queue refuses the record: the object stays changed, so a later
  // tick tries again.
  if (!writer->PushMsg(kFileKindCacheObject, kFileTypeCacheWrite, payload.data(),
                       static_cast<int>(payload.size())) &&
      object->GetFactory() != nullptr) {
    object->GetFactory()->MarkChanged(object);
  }
  return true;
}

bool CLineFactory::RemoveCache(int line_id, const char* name, IFileWriter* writer) {
  std::vector<char> payload;
  if (!CacheHead("CLineFactory::RemoveCache", line_id, name != nullptr ? name : "", &payload)) {
    return false;
  }
  // The head alone is the payload. The queue's answer is not looked at, so true means only that
  // the name fitted.
  writer->PushMsg(kFileKindCacheObject, kFileTypeCacheRemove, payload.data(),
                  static_cast<int>(payload.size()));
  return true;
}
