#include "core/block_cache.hpp"

#include <cstdlib>

namespace morvik {

namespace {

thread_local BlockCache* t_cache = nullptr;

}  // namespace

void* BlockCache::take(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  for (Bin& bin : bins_) {
    if (bin.bytes != bytes || bin.blocks.empty()) continue;
    // The most recently kept: its pages are the likeliest still in a cache.
    void* block = bin.blocks.back();
    bin.blocks.pop_back();
    kept_bytes_ -= bytes;
    return block;
  }
  return nullptr;
}

bool BlockCache::keep(void* block, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  if (bytes > max_bytes_ - kept_bytes_) return false;
  try {
    Bin* bin = nullptr;
    for (Bin& b : bins_) {
      if (b.bytes == bytes) bin = &b;
    }
    if (bin == nullptr) bin = &bins_.emplace_back(Bin{bytes, {}});
    bin->blocks.push_back(block);
  } catch (...) {  // no room for the entry: the caller frees the buffer
    return false;
  }
  kept_bytes_ += bytes;
  return true;
}

void BlockCache::clear() {
  const std::lock_guard lock(mutex_);
  for (Bin& bin : bins_) {
    for (void* block : bin.blocks) std::free(block);
  }
  bins_.clear();
  kept_bytes_ = 0;
}

std::size_t BlockCache::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  return kept_bytes_;
}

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
