// The class registry: every class the server knows, with its kind and its
// ordered, typed attributes, and the place where objects of a class are made.
// Class and attribute indexes are positions from 0 in registration order.
// Ownership: one instance, owned by the server; it owns the classes and the
// memory blocks of destroyed objects. It must outlive every object it made.
// Thread: the main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CObject;
class IObjectHost;

// Save modes of an attribute; snapshots hold the attributes with kSaveBit.
constexpr int kSaveModeNone = 1;
constexpr int kSaveBit = 2;

struct AttrDesc {
  int type;  // an AttrType code, 2 to 5
  int save;  // kSaveBit when written into snapshots, else kSaveModeNone
  std::string name;
};

class AttrTable {
 public:
  // Appends without checks; AddAttribute of the registry does them.
  int Append(const char* name, int type, int save);
  // The attribute's index, or -1.
  int Find(std::string_view name) const {
    auto found = index_.find(name);
    return found != index_.end() ? found->second : -1;
  }
  int Count() const { return static_cast<int>(descs_.size()); }
  // REQUIRES: 0 <= index < Count().
  const AttrDesc& Get(int index) const { return descs_[static_cast<size_t>(index)]; }

 private:
  std::vector<AttrDesc> descs_;
  std::map<std::string, int, std::less<>> index_;
};

struct ClassEntry {
  std::unique_ptr<AttrTable> attrs;  // objects keep pointers to it
  // Blocks of destroyed objects of this class, each the size of the class's
  // kind; the block returned last is reused first.
  std::vector<void*> free_objects;
  std::string type;  // the kind, as read from class_define.xml
  std::string name;
};

class CClassSet {
 public:
  CClassSet() = default;
  ~CClassSet();  // releases the blocks on the free-object lists
  CClassSet(const CClassSet&) = delete;
  CClassSet& operator=(const CClassSet&) = delete;

  // Registers a class; false (and an ERROR line) for a name already known.
  // The type text is checked later, by CalculateNeedMemory and Create.
  bool AddCreator(const char* name, const char* type);
  // True and the index for a registered name; `index` is untouched otherwise.
  bool GetIndex(const char* name, int& index) const;
  // Logs every class whose type text is not one of the three kinds.
  void CalculateNeedMemory() const;
  // A new object of the class's kind, bound to the class, or nullptr. The
  // caller owns it; Recycle hands it back.
  // REQUIRES: `server` is not null for a line class (a line makes its own
  // object factory from it).
  CObject* Create(IObjectHost* server, int class_index);
  // Destroys an object made by Create and keeps its block for the next
  // object of the same class.
  void Recycle(CObject* object);

  // Appends an attribute to a class (the logic core's Add): the new index,
  // or -1 after an ERROR line.
  int AddAttribute(int class_index, const char* name, int type, bool save);

  int GetClassCount() const { return static_cast<int>(classes_.size()); }
  // nullptr for an index out of range.
  AttrTable* GetAttrTable(int class_index);
  const ClassEntry* GetClass(int class_index) const;

 private:
  std::vector<std::unique_ptr<ClassEntry>> classes_;
  std::map<std::string, int, std::less<>> index_;
};
