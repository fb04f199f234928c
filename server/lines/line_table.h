// The production lines the manager asked for and the server's readiness
// state: the manager's line list builds each line (its configuration record,
// the line object from the class registry, its factory), restores the
// line's cached objects and tells the module; then the server is OPEN.
// Ownership: owned by CWorkshop; owns the lines, which go back to the class
// registry when the table goes.
// REQUIRES: the context, the core and the class registry outlive the table.
// Thread: the main thread only.
#pragma once

#include <map>
#include <string>

#include "server/links/links.h"

class CLine;
class CLineFactory;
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

  void StateUnknown(const char* body, int len);
  void SetState(int state);
  // Builds one line and restores its cached objects; nullptr (after an
  // ERROR line) when the line cannot be made.
  CLine* CreateLine(int line_id, const std::string& config);
  // Reads ./cache_obj/<line>/* back into objects of the core's current line
  // and tells the module of each.
  bool RestoreCache(int line_id);
  // Moves a cache file that cannot be restored to `dir`/damaged/ (a
  // numbered name when one is there already), with a WARN line.
  static void MoveAside(const std::string& dir, const std::string& name, const std::string& why);
  // Destroys the objects the lines' factories hold as deleted.
  // REQUIRES: outside every call into the module.
  void ReleaseDeletedObjects();

  const std::map<int, LineRecord>& lines() const { return lines_; }
  // The objects of a loaded line; nullptr when no line has the id.
  const CLineFactory* FactoryOf(int line_id) const;

 private:
  ILogicContext& context_;
  COperateCore& core_;
  ILogicEvent* logic_;
  const ServerConfig& config_;
  std::map<int, LineRecord> lines_;
  int state_;
};
