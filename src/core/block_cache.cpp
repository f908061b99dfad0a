#include "core/block_cache.hpp"

#include <cstdlib>

// Under AddressSanitizer a kept buffer is poisoned until it is handed out
// again, so that a read or write through a vector already freed is still
// reported, as malloc's free would have it.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MORVIK_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define MORVIK_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define MORVIK_POISON(block, bytes) ((void)(block), (void)(bytes))
#define MORVIK_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace morvik {

namespace {

thread_local BlockCache* t_cache = nullptr;

// This thread's shard: threads take turns at the shards as they first ask.
std::size_t own_shard(std::size_t shards) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

void* BlockCache::take_from(Shard& shard, std::size_t bytes) {
  const std::lock_guard lock(shard.mutex);
  for (Bin& bin : shard.bins) {
    if (bin.bytes != bytes || bin.blocks.empty()) continue;
    // The most recently kept: its pages are the likeliest still in a cache.
    void* block = bin.blocks.back();
    bin.blocks.pop_back();
    MORVIK_UNPOISON(block, bytes);
    return block;
  }
  return nullptr;
}

void* BlockCache::take(std::size_t bytes) {
  if (kept_bytes_.load(std::memory_order_relaxed) == 0) return nullptr;
  const std::size_t own = own_shard(kShards);
  for (std::size_t k = 0; k < kShards; ++k) {
    if (void* block = take_from(shards_[(own + k) % kShards], bytes)) {
      kept_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
      return block;
    }
  }
  return nullptr;
}

bool BlockCache::keep(void* block, std::size_t bytes) {
  // Room first, given back when the entry cannot be made.
  std::size_t kept = kept_bytes_.load(std::memory_order_relaxed);
  do {
    if (bytes > max_bytes_ || kept > max_bytes_ - bytes) return false;
  } while (!kept_bytes_.compare_exchange_weak(kept, kept + bytes, std::memory_order_relaxed));
  Shard& shard = shards_[own_shard(kShards)];
  const std::lock_guard lock(shard.mutex);
  try {
    Bin* bin = nullptr;
    for (Bin& b : shard.bins) {
      if (b.bytes == bytes) bin = &b;
    }
    if (bin == nullptr) bin = &shard.bins.emplace_back(Bin{bytes, {}});
    bin->blocks.push_back(block);
    MORVIK_POISON(block, bytes);
  } catch (...) {  // no room for the entry: the caller frees the buffer
    kept_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void BlockCache::clear() {
  // What is freed here is counted off, so that a keep or take on another
  // thread meanwhile keeps the count right.
  for (Shard& shard : shards_) {
    const std::lock_guard lock(shard.mutex);
    std::size_t freed = 0;
    for (Bin& bin : shard.bins) {
      for (void* block : bin.blocks) {
        MORVIK_UNPOISON(block, bin.bytes);
        std::free(block);
      }
      freed += bin.bytes * bin.blocks.size();
    }
    shard.bins.clear();
    kept_bytes_.fetch_sub(freed, std::memory_order_relaxed);
  }
}

std::size_t BlockCache::kept_bytes() const { return kept_bytes_.load(std::memory_order_relaxed); }

BlockCache* current_block_cache() { return t_cache; }

BorrowedBlockCache::BorrowedBlockCache(BlockCache* cache) : previous_(t_cache) { t_cache = cache; }
BorrowedBlockCache::~BorrowedBlockCache() { t_cache = previous_; }

BlockScope::BlockScope(std::size_t max_bytes) : cache_(max_bytes) {
  if (t_cache != nullptr) return;
  owns_ = true;
  t_cache = &cache_;
}

// The cache's destructor then frees what it kept.
BlockScope::~BlockScope() {
  if (owns_) t_cache = nullptr;
}

void* allocate_block(std::size_t bytes) {
  BlockCache* cache = bytes >= BlockCache::kMinBytes ? t_cache : nullptr;
  if (cache != nullptr) {
    if (void* block = cache->take(bytes)) return block;
  }
  void* block = std::malloc(bytes);
  if (block == nullptr && t_cache != nullptr && t_cache->kept_bytes() != 0) {
    t_cache->clear();
    block = std::malloc(bytes);
  }
  return block;
}

void free_block(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes >= BlockCache::kMinBytes && t_cache != nullptr && t_cache->keep(block, bytes)) return;
  std::free(block);
}

}  // namespace morvik
