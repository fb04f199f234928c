// Where a line's factory reports what happens to its objects, so a change
// feed can follow them without the object model knowing it.
// Ownership: never owned by the factories it is given to; it outlives them.
// Thread: the main thread only. Calls come from inside the setters and the
// factory: the sink records, it calls no one back.
#pragma once

class CObject;

class IChangeSink {
 public:
  // A new object, filed under its name; its configured values follow as
  // changes.
  virtual void OnObjectMade(CObject* object) = 0;
  // The attribute at `index` of `object` took a new value.
  virtual void OnAttrChanged(CObject* object, int index) = 0;
  // The object ends: deleted, or handed over to the manager. It still
  // exists during the call.
  virtual void OnObjectEnded(CObject* object) = 0;

 protected:
  ~IChangeSink() = default;
};
