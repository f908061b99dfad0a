// Large value buffers kept for reuse while a pricing call lasts.
//
// A Monte Carlo run holds one buffer of `paths` doubles per row until
// settlement, and frees them all at its end; the next run (the pricing pass
// after the fit, the next batch, the next price) asks for the same sizes
// again. Buffers that large come from mmap or from the top of the heap, which
// malloc gives back to the system on free, so every run would touch fresh
// pages: a page fault per 4 kB, a third of the time of an American put on one
// core. A scope keeps the buffers freed while it is open and hands them out
// again for the same size, instead of changing the process's malloc settings
// (a library must not). It is bounded in bytes, and frees what it kept when
// it closes, so nothing stays held after the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace morvik {

// Shared by the threads of one run (a pool's workers take on their caller's
// cache), in shards: a thread keeps and takes in its own shard, whose lock
// the others seldom want (they look there only when theirs has no buffer of
// the size), so blocks valued on many threads at once do not queue on one
// lock for every buffer.
class BlockCache {
 public:
  // Smaller buffers stay with malloc, whose own bins reuse them; a block of
  // a native run (2048 paths) is just large enough.
  static constexpr std::size_t kMinBytes = std::size_t{16} << 10;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{512} << 20;

  explicit BlockCache(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() { clear(); }

  // A kept std::malloc buffer of exactly `bytes`, or nullptr.
  void* take(std::size_t bytes);
  // Keeps a std::malloc buffer of `bytes` for a later take (true), or leaves
  // it to the caller to free when the cache is full (false).
  bool keep(void* block, std::size_t bytes);
  // Frees every kept buffer (also when an allocation failed: the memory goes
  // back before the run gives up).
  void clear();
  std::size_t kept_bytes() const;

 private:
  std::size_t max_bytes_;
  std::atomic<std::size_t> kept_bytes_{0};
  // The kept buffers by size; a run asks for a few sizes only (its width,
  // its blocks'), so the bins are searched in turn.
  struct Bin {
    std::size_t bytes;
    std::vector<void*> blocks;  // the last kept last
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::vector<Bin> bins;
  };
  static constexpr std::size_t kShards = 16;
  Shard shards_[kShards];
  static void* take_from(Shard& shard, std::size_t bytes);
};

// The cache of this thread's open scope, or nullptr.
BlockCache* current_block_cache();

// Opens a cache on this thread for its lifetime, unless one is open already
// (an inner scope then uses the outer one's). Not movable: it restores what
// it replaced.
class BlockScope {
 public:
  explicit BlockScope(std::size_t max_bytes = BlockCache::kDefaultMaxBytes);
  BlockScope(const BlockScope&) = delete;
  BlockScope& operator=(const BlockScope&) = delete;
  ~BlockScope();

 private:
  BlockCache cache_;
  bool owns_ = false;
};

// Makes `cache` (another thread's, or nullptr) this thread's while it lives:
// a pool's worker runs its caller's tasks with the caller's cache.
class BorrowedBlockCache {
 public:
  explicit BorrowedBlockCache(BlockCache* cache);
  BorrowedBlockCache(const BorrowedBlockCache&) = delete;
  BorrowedBlockCache& operator=(const BorrowedBlockCache&) = delete;
  ~BorrowedBlockCache();

 private:
  BlockCache* previous_;
};

// std::malloc of `bytes`, from the open cache where it keeps a buffer of that
// size; a failed malloc empties the cache and tries once more. nullptr when
// the memory is not there.
void* allocate_block(std::size_t bytes);
// Frees a buffer of `bytes` from allocate_block or std::malloc: into the open
// cache where it is large enough and there is room, else std::free.
void free_block(void* block, std::size_t bytes);

}  // namespace morvik
