// The script's subscriptions to the server's change feed: one feed id per
// `workshop.subscribe`, the callables that id hands its changes to, and the
// entry the feed calls with them.
// Ownership: one per process, created on first use and never freed (the
// Python objects it holds must not be released at exit, when no thread
// holds the GIL); the script's module drops them when it is released.
// Thread: the server's main thread, holding the GIL; the entry takes it.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <vector>

#include "interface/i_logic_core.h"
#include "interface/i_logic_feed.h"

class CPythonFeed {
 public:
  static CPythonFeed& Get();

  // What a subscription calls: on_value(name, attr, value) for each value,
  // on_object(name, class_name) for an object of the line ("*" only),
  // on_gone(name) when an object ends. None for the ones not given.
  struct Callbacks {
    pybind11::object on_value;
    pybind11::object on_object;
    pybind11::object on_gone;
  };

  // Follows the object `name` (its `attrs`, or every attribute for nullptr)
  // or, for "*", every object of the line, under a new id, which it gives.
  // Throws a Python exception when the server has no feed or the feed
  // refuses (no such object, an attribute its class lacks): then nothing is
  // followed and no callable is kept.
  // REQUIRES: the arguments are checked (callables, attrs only for an
  // object, on_object only for "*").
  unsigned long long Subscribe(ILogicCore* core, const std::string& name,
                               const std::vector<std::string>* attrs, Callbacks callbacks);
  // Ends subscription `id` and drops its callables; false when it was not
  // live (never made, ended already, or over since its object ended).
  bool Unsubscribe(unsigned long long id);
  // Drops every subscription's callables without telling the feed, which
  // may be gone with its server by now; changes that still arrive for their
  // ids are ignored.
  void Clear();

  // The FeedEntry handed to the feed; `context` is the core of the server
  // whose feed it is.
  static void OnChange(void* context, unsigned long long id, const FeedChange* change);

 private:
  struct Subscription {
    ILogicFeed* feed;
    std::string name;  // an object's, or "*"
    Callbacks callbacks;
  };

  CPythonFeed() = default;
  void Deliver(unsigned long long id, const FeedChange& change);

  std::map<unsigned long long, Subscription> subscriptions_;
  // Never reused, not even by another load of the script: a change still on
  // its way for an ended id must not reach a newer subscription.
  unsigned long long next_id_ = 1;
};
