#include "tools/mem_pool.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace {

// Never written to; every Alloc(0) gives it and Free ignores size 0.
char g_empty_text[1] = {'\0'};

uint64_t RoundUp8(uint64_t size) { return (size + 7) & ~uint64_t{7}; }

// Out of memory is fatal: the line goes to the log and the console, then
// the process stops before anything can use a missing block.
[[noreturn]] void NoMemory(const char* func, const char* format, uint64_t size) {
  char text[256];
  // The figure shows the low 32 bits as a signed number.
  std::snprintf(text, sizeof(text), format, static_cast<int>(static_cast<uint32_t>(size)));
  LOG_INFO(func, text);
  std::printf("%s", text);
  std::fflush(stdout);
  std::abort();
}

CMemPool& DefaultPool() {
  static CMemPool pool;
  return pool;
}

IMemPool* g_installed = nullptr;

}  // namespace

IMemPool* GetMemPool() { return g_installed != nullptr ? g_installed : &DefaultPool(); }

void SetMemPool(IMemPool* pool) { g_installed = pool; }

CMemPool::~CMemPool() {
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    std::free(chunks_);
    chunks_ = next;
  }
}

void* CMemPool::Alloc(uint64_t size) {
  if (size == 0) return g_empty_text;
  if (size <= kMaxPooled) {
    if (pool_enabled_) {
      FreeBlock*& head = free_lists_[ListIndex(size)];
      if (head == nullptr) return Refill(size);
      FreeBlock* block = head;
      head = block->next;
      return block;
    }
    // A block taken while pooling is off may be given back after it was
    // switched on; it then joins a list of the rounded size, so it must be
    // that large.
    size = RoundUp8(size);
  }
  void* block = std::malloc(size);
  if (block == nullptr)
    NoMemory("CMemPool::Alloc", "(CMemPool::Alloc)no enough memory, size:%d", size);
  return block;
}

void CMemPool::Free(void* block, uint64_t size) {
  if (block == nullptr || size == 0) return;
  if (size <= kMaxPooled && (pool_enabled_ || InChunk(block))) {
    // A block carved from a chunk can never go to the system allocator, even
    // when pooling was switched off after it was taken.
    Push(block, size);
    return;
  }
  std::free(block);
}

void CMemPool::Push(void* block, uint64_t size) {
  FreeBlock*& head = free_lists_[ListIndex(size)];
  FreeBlock* freed = static_cast<FreeBlock*>(block);
  freed->next = head;
  head = freed;
}

bool CMemPool::InChunk(const void* block) const {
  const char* p = static_cast<const char*>(block);
  for (const Chunk* c = chunks_; c != nullptr; c = c->next) {
    const char* begin = reinterpret_cast<const char*>(c + 1);
    if (p >= begin && p < begin + c->size) return true;
  }
  return false;
}

void* CMemPool::Refill(uint64_t size) {
  const uint64_t n = RoundUp8(size);
  int count = kBatch;
  char* first = ChunkAlloc(n, count);
  if (count == 1) return first;
  // Blocks two to last become the list, in address order.
  FreeBlock*& head = free_lists_[ListIndex(n)];
  FreeBlock* rest = head;
  for (int i = count - 1; i >= 1; --i) {
    FreeBlock* block = reinterpret_cast<FreeBlock*>(first + static_cast<uint64_t>(i) * n);
    block->next = rest;
    rest = block;
  }
  head = rest;
  return first;
}

char* CMemPool::ChunkAlloc(uint64_t block_size, int& count) {
  uint64_t total = block_size * static_cast<uint64_t>(count);
  const uint64_t left = static_cast<uint64_t>(region_end_ - region_begin_);
  if (left < total && left >= block_size) {
    count = static_cast<int>(left / block_size);
    total = block_size * static_cast<uint64_t>(count);
  } else if (left < total) {
    // The remainder is a multiple of 8 below the block size: keep it as one
    // block of its own size rather than lose it.
    if (left != 0) Push(region_begin_, left);
    const uint64_t usable = 2 * total;
    Chunk* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + usable));
    if (chunk == nullptr) {
      NoMemory("CMemPool::ChunkAlloc", "(CMemPool::ChunkAlloc)no enough memory, size:%d",
               sizeof(Chunk) + usable);
    }
    chunk->next = chunks_;
    chunk->size = usable;
    chunks_ = chunk;
    region_begin_ = reinterpret_cast<char*>(chunk + 1);
    region_end_ = region_begin_ + usable;
  }
  char* carved = region_begin_;
  region_begin_ += total;
  return carved;
}

uint64_t CMemPool::GetChunkBytes() {
  uint64_t bytes = 0;
  for (const Chunk* c = chunks_; c != nullptr; c = c->next) bytes += c->size;
  return bytes;
}

uint64_t CMemPool::GetFreeBytes() {
  uint64_t bytes = 0;
  for (int k = 0; k < kListCount; ++k) {
    const uint64_t block_size = 8 * static_cast<uint64_t>(k + 1);
    for (const FreeBlock* b = free_lists_[k]; b != nullptr; b = b->next) bytes += block_size;
  }
  return bytes;
}
