// The production lines the manager asked for and the server's readiness
// state: the manager's line list builds each line (its configuration record,
// the line object from the class registry, its factory), restores the
// line's cached objects and tells the module; then the server is OPEN.
// Ownership: owned by CWorkshop; owns the lines, which go back to the class
// registry when the table goes.
// REQUIRES: the context, the core and the class registry outlive the table.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/links/links.h"
#include "server/objects/object_factory.h"

class CLine;
class CLineRestore;
class COperateCore;
class ILogicContext;
class ILogicEvent;
struct ServerConfig;

// One production line the manager asked for.
struct LineRecord {
  int line_id = 0;
  int workshop_id = 0;
  std::string config;
  CLine* line = nullptr;
};

class CLineTable final : public ILinkEvents {
 public:
  CLineTable(ILogicContext& context, COperateCore& core, ILogicEvent* logic,
             const ServerConfig& config);
  ~CLineTable();
  CLineTable(const CLineTable&) = delete;
  CLineTable& operator=(const CLineTable&) = delete;

  // ILinkEvents: the state the links report, and the manager's line list.
  int State() const override { return state_; }
  bool StateMachine(const char* body, int len) override;

  // Starts loading the manager's lines: each is built, its cache restored
  // in slices between the engine's dispatch passes (clients are accepted and
  // answered meanwhile), then the module hears OnLineLoaded and the next
  // line follows. After the last, the acknowledgement and OPEN. A small
  // cache is restored at once, inside this call.
  void StateUnknown(const char* body, int len);
  void SetState(int state);
  // Builds one line and restores its cached objects at once; nullptr (after
  // an ERROR line) when the line cannot be made.
  CLine* CreateLine(int line_id, const std::string& config);
  // Reads ./cache_obj/<line>/* back into objects of the core's current line
  // and tells the module of each, at once.
  bool RestoreCache(int line_id);
  // Whether the manager's lines are being loaded.
  bool loading() const { return loading_ != nullptr; }
  // Files restored per slice at most (tests make slices small).
  void set_restore_slice(size_t files) { restore_slice_files_ = files; }
  // Destroys the objects the lines' factories hold as deleted.
  // REQUIRES: outside every call into the module.
  void ReleaseDeletedObjects();

  // The loaded lines; a line whose cache is being restored is not among them.
  const std::map<int, LineRecord>& lines() const { return lines_; }
  // The objects of a loaded line; nullptr when no line has the id.
  const CLineFactory* FactoryOf(int line_id) const;
  // The live objects of the loaded lines that carry `line_id` now, wherever
  // they were made: O(1).
  int ObjectsOn(int line_id) const { return line_counts_.Of(line_id); }

 private:
  struct Loading;
  // Steps 1 to 6 of a line's creation: the record, the class, the object,
  // its id and configuration, its factory; nullptr after an ERROR line.
  CLine* BuildLine(int line_id, const std::string& config);
  // Goes on with the load: the current line's next slice, the next lines,
  // the end of the load. Returns once a slice leaves files for later.
  void ContinueLoading();
  // The engine timer that runs a slice on every dispatch pass.
  static void OnSlice(void* self, int timer_id, float elapsed);
  void FinishLoading();

  ILogicContext& context_;
  COperateCore& core_;
  ILogicEvent* logic_;
  const ServerConfig& config_;
  std::map<int, LineRecord> lines_;
  // Kept by the factories of the loaded lines.
  CLineCounts line_counts_;
  int state_;
  // The load in progress, or nullptr.
  std::unique_ptr<Loading> loading_;
  size_t restore_slice_files_;
};
