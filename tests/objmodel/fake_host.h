// Test doubles for the object model: a server that records what it sends to
// the manager, and a memory pool that checks every give-back.
#pragma once

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/objects/class_set.h"
#include "server/objects/object_host.h"
#include "server/objects/resource.h"
#include "tools/mem_pool.h"

namespace objmodel_test {

class FakeHost : public IObjectHost {
 public:
  CClassSet& GetClassSet() override { return classes; }
  CResource& GetResource() override { return resource; }
  bool SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) override {
    sent.emplace_back(msg_id, msg.SerializeAsString());
    return send_ok;
  }

  CClassSet classes;
  CResource resource;
  std::vector<std::pair<int, std::string>> sent;
  bool send_ok = true;
};

// Serves every block from the system allocator and remembers its size, so a
// test sees blocks taken and given back and a give-back with a wrong size
// fails the test. Installed as the process-wide pool while it lives.
class CountingPool : public IMemPool {
 public:
  CountingPool() { SetMemPool(this); }
  ~CountingPool() {
    SetMemPool(nullptr);
    for (auto& block : live_) std::free(block.first);
  }
  void SetPoolEnabled(bool) override {}
  bool IsPoolEnabled() override { return false; }
  void* Alloc(uint64_t size) override {
    static char empty[1];
    if (size == 0) return empty;
    void* block = std::malloc(size);
    live_[block] = size;
    ++taken_;
    return block;
  }
  void Free(void* block, uint64_t size) override {
    if (block == nullptr || size == 0) return;
    auto found = live_.find(block);
    if (found == live_.end()) {
      ADD_FAILURE() << "block given back that was not taken";
      return;
    }
    EXPECT_EQ(found->second, size) << "block given back with another size";
    live_.erase(found);
    std::free(block);
    ++given_;
  }
  void Reserved() override {}
  uint64_t GetChunkBytes() override { return 0; }
  uint64_t GetFreeBytes() override { return 0; }

  int taken() const { return taken_; }
  int given() const { return given_; }
  size_t live() const { return live_.size(); }
  // Size of the block at `p`, 0 when it was not taken from this pool.
  uint64_t SizeOf(const void* p) const {
    auto found = live_.find(const_cast<void*>(p));
    return found != live_.end() ? found->second : 0;
  }

 private:
  std::map<void*, uint64_t> live_;
  int taken_ = 0;
  int given_ = 0;
};

}  // namespace objmodel_test
