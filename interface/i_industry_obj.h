// One simulated object of a workshop (a production line, a component or a
// production), with one typed value per attribute of its class.
// Part of the logic-module ABI: plain types only.
// Thread: the server's main thread only.
#pragma once

#include "interface/attr_types.h"

// Receiver of a list of names (see IIndustryObj::GetAttrNames).
class IStringList {
 public:
  virtual void Clear() = 0;
  // The text is copied by the receiver; it is valid only during the call.
  virtual void Append(const char* text) = 0;

 protected:
  ~IStringList() = default;
};

class IIndustryObj {
 public:
  virtual ~IIndustryObj() {}

  // Always 0.
  virtual int Reserved() = 0;

  // Texts given out belong to the object and stay valid until that text or
  // attribute is next changed or the object is destroyed.
  virtual const char* GetScript() = 0;  // class name the object was made as
  virtual const char* GetConfig() = 0;  // configuration it was made from
  virtual const char* GetName() = 0;
  virtual void SetName(const char* name) = 0;

  virtual bool HasAttr(const char* name) = 0;
  // The type code, or VTYPE_UNKNOWN (-1) for a name the class lacks.
  virtual int GetAttrType(const char* name) = 0;
  virtual unsigned GetAttrCount() = 0;
  // Clears the list, appends every attribute name in index order and gives
  // the number appended.
  virtual unsigned GetAttrNames(IStringList& names) = 0;

  // By name. Setters give false (and log) for an unknown name or a type
  // mismatch; queries give 0 or "" then.
  virtual bool SetInt(const char* name, int value) = 0;
  virtual bool SetInt64(const char* name, long long value) = 0;
  virtual bool SetFloat(const char* name, float value) = 0;
  virtual bool SetString(const char* name, const char* value) = 0;
  virtual int QueryInt(const char* name) = 0;
  virtual long long QueryInt64(const char* name) = 0;
  virtual float QueryFloat(const char* name) = 0;
  virtual const char* QueryString(const char* name) = 0;

  // Index of the attribute, or -1; logs nothing.
  virtual int GetAttrIndex(const char* name) = 0;

  // By index (0 to GetAttrCount() - 1); the same rules as by name.
  virtual bool SetIntByIndex(int index, int value) = 0;
  virtual bool SetInt64ByIndex(int index, long long value) = 0;
  virtual bool SetFloatByIndex(int index, float value) = 0;
  virtual bool SetStringByIndex(int index, const char* value) = 0;
  virtual int QueryIntByIndex(int index) = 0;
  virtual long long QueryInt64ByIndex(int index) = 0;
  virtual float QueryFloatByIndex(int index) = 0;
  virtual const char* QueryStringByIndex(int index) = 0;

  // The line under whose cache directory the object's snapshot lies.
  virtual void SetLineId(int line_id) = 0;
  virtual int GetLineId() = 0;
};
