// Small-block allocator behind the attribute values of objects (64-bit
// integers and texts). Blocks of up to 256 bytes can be served from free
// lists refilled in batches from large chunks; larger blocks, and every block
// while pooling is off, go to the system allocator.
// Ownership: one process-wide instance (GetMemPool), destroyed at exit.
// Thread: the main thread only; the pool has no lock.
#pragma once

#include <cstdint>

class IMemPool {
 public:
  virtual void SetPoolEnabled(bool enabled) = 0;
  virtual bool IsPoolEnabled() = 0;
  // A size of 0 gives a shared, static, empty text that must not be written.
  virtual void* Alloc(uint64_t size) = 0;
  // REQUIRES: `size` is the size the block was asked for; it picks the list.
  virtual void Free(void* block, uint64_t size) = 0;
  virtual void Reserved() = 0;
  // Sum of the usable sizes of all chunks.
  virtual uint64_t GetChunkBytes() = 0;
  // Sum over all free lists of blocks times block size.
  virtual uint64_t GetFreeBytes() = 0;

 protected:
  // Pools are never deleted through the interface.
  ~IMemPool() = default;
};

class CMemPool : public IMemPool {
 public:
  static constexpr uint64_t kMaxPooled = 256;
  static constexpr int kListCount = 32;  // list k holds blocks of 8 * (k + 1) bytes
  static constexpr int kBatch = 20;      // blocks carved per refill

  CMemPool() = default;
  ~CMemPool();  // gives every chunk back; pooled blocks die with them
  CMemPool(const CMemPool&) = delete;
  CMemPool& operator=(const CMemPool&) = delete;

  void SetPoolEnabled(bool enabled) override { pool_enabled_ = enabled; }
  bool IsPoolEnabled() override { return pool_enabled_; }
  void* Alloc(uint64_t size) override;
  void Free(void* block, uint64_t size) override;
  void Reserved() override {}
  uint64_t GetChunkBytes() override;
  uint64_t GetFreeBytes() override;

 private:
  // A free block is linked through its own first 8 bytes.
  struct FreeBlock {
    FreeBlock* next;
  };
  // 16-byte header in front of the usable bytes of each chunk.
  struct Chunk {
    Chunk* next;
    uint64_t size;
  };
  static_assert(sizeof(Chunk) == 16, "the usable part must start 16 bytes in");

  static int ListIndex(uint64_t size) { return static_cast<int>((size - 1) / 8); }
  void* Refill(uint64_t size);
  char* ChunkAlloc(uint64_t block_size, int& count);
  bool InChunk(const void* block) const;
  void Push(void* block, uint64_t size);

  bool pool_enabled_ = false;
  Chunk* chunks_ = nullptr;  // newest first
  FreeBlock* free_lists_[kListCount] = {};
  // The part of the newest chunk not yet carved.
  char* region_begin_ = nullptr;
  char* region_end_ = nullptr;
};

// The pool that objects take their value blocks from: the process-wide
// CMemPool (pooling off) unless another one has been installed.
IMemPool* GetMemPool();
// Installs `pool` as the process-wide pool; nullptr restores the default.
// REQUIRES: no block taken from the previous pool is still held.
void SetMemPool(IMemPool* pool);
