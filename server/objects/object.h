// An object of the workshop: an instance of a class of the registry, holding
// one typed value per attribute, reachable by name or by index. Made by
// CClassSet::Create, held by a line's object factory (or the server's line
// table), changed by the logic core, filled from configuration records.
// Ownership: its holder; it owns its cells and texts, not its class table.
// Thread: the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "interface/i_industry_obj.h"
#include "server/objects/object_attribute.h"

class AttrTable;
class CLineFactory;
class IObjectHost;
struct ConfigRecord;

class CObject : public IIndustryObj {
 public:
  CObject() = default;
  ~CObject() override;  // gives every value block back to the pool
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;

  int Reserved() override { return 0; }
  const char* GetScript() override { return script_.c_str(); }
  const char* GetConfig() override { return config_.c_str(); }
  const char* GetName() override { return name_.c_str(); }
  void SetName(const char* name) override { name_ = name != nullptr ? name : ""; }

  bool HasAttr(const char* name) override { return Lookup(name) >= 0; }
  int GetAttrType(const char* name) override;
  unsigned GetAttrCount() override { return static_cast<unsigned>(AttrCount()); }
  unsigned GetAttrNames(IStringList& names) override;

  bool SetInt(const char* name, int value) override;
  bool SetInt64(const char* name, long long value) override;
  bool SetFloat(const char* name, float value) override;
  bool SetString(const char* name, const char* value) override;
  int QueryInt(const char* name) override;
  long long QueryInt64(const char* name) override;
  float QueryFloat(const char* name) override;
  const char* QueryString(const char* name) override;

  int GetAttrIndex(const char* name) override { return Lookup(name); }

  bool SetIntByIndex(int index, int value) override;
  bool SetInt64ByIndex(int index, long long value) override;
  bool SetFloatByIndex(int index, float value) override;
  bool SetStringByIndex(int index, const char* value) override;
  int QueryIntByIndex(int index) override;
  long long QueryInt64ByIndex(int index) override;
  float QueryFloatByIndex(int index) override;
  const char* QueryStringByIndex(int index) override;

  void SetLineId(int line_id) override { line_id_ = line_id; }
  int GetLineId() override { return line_id_; }

  // The object's own operations, after those of IIndustryObj.
  virtual void SetScript(const char* script) { script_ = script != nullptr ? script : ""; }
  // Applies a record's values; false only for a null record.
  virtual bool LoadConfig(const ConfigRecord* record);
  // Takes the name as the config name when the store knows it; the values
  // are not applied.
  virtual bool LoadConfig(const char* config);
  // Binds the object to its class; the cells are made on the first call.
  virtual bool Init(int class_index, const AttrTable* attrs);
  virtual int GetClassIndex() { return class_index_; }
  virtual bool IsProduction() { return false; }
  virtual void SetDeleted(bool deleted) { deleted_ = deleted; }
  virtual bool IsDeleted() { return deleted_; }
  virtual void SetFactory(CLineFactory* factory) { factory_ = factory; }

  // The snapshot document, with "ENGINE_CONFIG" and "ENGINE_SCRIPT" when
  // `with_engine` is set, followed by a line feed. Always true. Defined,
  // with SavePlain, in object_snapshot.cpp.
  bool Save(std::string& out, bool with_engine);

  void SetConfig(const char* config) { config_ = config != nullptr ? config : ""; }
  // Whether a saved attribute changed since the last snapshot of the object's
  // cache file; kept by the factory, which lists the objects that have.
  bool changed() const { return changed_; }
  void SetChanged(bool changed) { changed_ = changed; }
  // Where the object stands in its factory's list of changed objects, or -1.
  int changed_slot() const { return changed_slot_; }
  void SetChangedSlot(int slot) { changed_slot_ = slot; }
  CLineFactory* GetFactory() const { return factory_; }
  const AttrTable* GetAttrTable() const { return attrs_; }

 protected:
  // Where LoadConfig by name finds the configuration store: the server of
  // the factory that holds the object.
  IObjectHost* Host() const;

 private:
  // The index of an attribute the object has a cell for, or -1.
  int Lookup(const char* name) const;
  // Attributes with both a cell and a descriptor.
  int AttrCount() const;
  // Save without the JSON writer for the common case; false when the writer
  // must do it (`out` is then undefined).
  bool SavePlain(std::string& out, bool with_engine) const;
  bool ValidIndex(int index) const { return index >= 0 && index < AttrCount(); }
  // Finds a cell by name for `func`, logging a missing name or a type other
  // than `type`; nullptr then.
  AttrCell* CellByName(const char* func, const char* name, int type);
  // The same by index; SetIntByIndex's message has a colon the others lack.
  AttrCell* CellByIndex(const char* func, int index, int type, bool colon = false);
  // A setter stored a new value in `cell`: a saved attribute's change is
  // told to the factory, whose cache file writing follows it.
  void Changed(const AttrCell* cell);

  CLineFactory* factory_ = nullptr;
  const AttrTable* attrs_ = nullptr;
  // One cell per attribute the class had when the object was bound to it;
  // attributes appended later are not the object's.
  std::unique_ptr<AttrCell[]> cells_;
  int cell_count_ = 0;
  std::string config_;
  std::string script_;
  std::string name_;
  int class_index_ = 0;
  bool deleted_ = false;
  int line_id_ = 0;
  bool changed_ = false;
  int changed_slot_ = -1;
};
