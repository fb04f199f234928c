#include "logic/python/python_feed.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "interface/attr_types.h"
#include "logic/python/python_context.h"
#include "logic/python/python_text.h"

namespace py = pybind11;

namespace {

// Raises `type` with a message that shows the server texts `a` and `b` as
// Python would (%R), whatever their bytes.
[[noreturn]] void RaiseNaming(PyObject* type, const char* format, const std::string& a,
                              const std::string& b = std::string()) {
  PyObject* first = DecodeText(a.data(), a.size());
  PyObject* second = DecodeText(b.data(), b.size());
  if (first != nullptr && second != nullptr) PyErr_Format(type, format, first, second);
  Py_XDECREF(first);
  Py_XDECREF(second);
  throw py::error_already_set();
}

// Why the feed refused a subscription, as a Python exception.
[[noreturn]] void Refuse(int result, const std::string& name, const std::vector<std::string>* attrs,
                         int bad) {
  if (result == kFeedNoObject) {
    if (name == "*") throw std::runtime_error("the server's feed has no line to follow");
    RaiseNaming(PyExc_ValueError, "no object named %R", name);
  }
  if (result == kFeedNoAttribute) {
    if (attrs != nullptr && bad >= 0 && static_cast<size_t>(bad) < attrs->size()) {
      RaiseNaming(PyExc_ValueError, "object %R has no attribute %R", name, (*attrs)[bad]);
    }
    RaiseNaming(PyExc_ValueError, "object %R lacks an attribute it was asked for", name);
  }
  throw std::runtime_error("the server's feed refused the subscription (result " +
                           std::to_string(result) + ")");
}

// A value as Python sees it; None for a type this module does not know.
PyObject* ValueOf(const FeedChange& change) {
  switch (change.type) {
    case VTYPE_INT:
      return PyLong_FromLong(change.int_value);
    case VTYPE_INT64:
      return PyLong_FromLongLong(change.int64_value);
    case VTYPE_FLOAT:
      return PyFloat_FromDouble(change.float_value);
    case VTYPE_STRING:
      return DecodeText(change.text_value);
    default:
      Py_RETURN_NONE;
  }
}

}  // namespace

CPythonFeed& CPythonFeed::Get() {
  static CPythonFeed* feed = new CPythonFeed();
  return *feed;
}

unsigned long long CPythonFeed::Subscribe(ILogicCore* core, const std::string& name,
                                          const std::vector<std::string>* attrs,
                                          Callbacks callbacks) {
  ILogicFeed* feed = QueryLogicFeed(core);
  if (feed == nullptr) throw std::runtime_error("this server has no change feed to subscribe to");
  const unsigned long long id = next_id_++;
  feed->SetEntry(&CPythonFeed::OnChange, core);
  // In the table before the feed follows anything, so that no change can
  // find the id unknown.
  subscriptions_.emplace(id, Subscription{feed, name, std::move(callbacks)});
  int bad = -1;
  int result;
  if (name == "*") {
    result = feed->SubscribeAll(id);
  } else {
    std::vector<const char*> names;
    if (attrs != nullptr) {
      for (const std::string& attr : *attrs) names.push_back(attr.c_str());
    }
    result = feed->Subscribe(id, name.c_str(), names.empty() ? nullptr : names.data(),
                             static_cast<int>(names.size()), &bad);
  }
  if (result != kFeedSubscribed) {
    {
      // Let go of before the exception is set: a callable's __del__ must
      // not run while a Python error is pending.
      auto entry = subscriptions_.find(id);
      Subscription refused = std::move(entry->second);
      subscriptions_.erase(entry);
    }
    Refuse(result, name, attrs, bad);
  }
  return id;
}

bool CPythonFeed::Unsubscribe(unsigned long long id) {
  auto entry = subscriptions_.find(id);
  if (entry == subscriptions_.end()) return false;
  // Out of the table before its callables go: releasing one may run code
  // that subscribes or unsubscribes.
  Subscription ended = std::move(entry->second);
  subscriptions_.erase(entry);
  ended.feed->UnsubscribeAll(id);
  return true;
}

void CPythonFeed::Clear() {
  std::map<unsigned long long, Subscription> dropped;
  dropped.swap(subscriptions_);
}

void CPythonFeed::OnChange(void* context, unsigned long long id, const FeedChange* change) {
  ILogicCore* core = static_cast<ILogicCore*>(context);
  CPythonContext& python = CPythonContext::Get();
  python.Enter(core);
  try {
    if (change != nullptr) Get().Deliver(id, *change);
  } catch (const std::exception& e) {
    // Nothing of the script's may unwind into the server.
    core->Trace(
        ("python: internal error in subscription " + std::to_string(id) + ": " + e.what()).c_str());
  }
  python.Leave();
}

void CPythonFeed::Deliver(unsigned long long id, const FeedChange& change) {
  auto entry = subscriptions_.find(id);
  // Ended here while the change was on its way.
  if (entry == subscriptions_.end()) return;
  const std::string where = "subscription " + std::to_string(id) + " to " + entry->second.name;
  const Callbacks& callbacks = entry->second.callbacks;
  // Held for the call, which may unsubscribe and so release the callables.
  py::object func;
  PyObject* args[4] = {nullptr, DecodeText(change.object), nullptr, nullptr};
  size_t count = 1;
  Subscription ended{};
  if (change.kind == kFeedValue) {
    func = callbacks.on_value;
    args[2] = DecodeText(change.attr);
    args[3] = ValueOf(change);
    count = 3;
  } else if (change.kind == kFeedObject) {
    func = callbacks.on_object;
    args[2] = DecodeText(change.class_name);
    count = 2;
  } else if (change.kind == kFeedGone) {
    func = callbacks.on_gone;
    // The feed ends a subscription to one object with the object's end.
    if (entry->second.name != "*") {
      ended = std::move(entry->second);
      subscriptions_.erase(entry);
    }
  }
  bool ready = func && !func.is_none();
  for (size_t i = 1; i <= count; ++i) ready = ready && args[i] != nullptr;
  if (ready) {
    PyObject* result =
        PyObject_Vectorcall(func.ptr(), args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) CPythonContext::Get().LogException(where);
    Py_XDECREF(result);
  } else if (PyErr_Occurred()) {
    CPythonContext::Get().LogException(where);
  }
  for (PyObject* arg : args) Py_XDECREF(arg);
}
