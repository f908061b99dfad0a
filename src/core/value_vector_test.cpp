/*
 * Checks the element-wise operations and the storage behind a vector: inline for one element,
 * otherwise a malloc buffer that a BlockCache may keep for reuse while a BlockScope is open.
 * Values are mostly compared through to_text, buffer reuse through addresses and kept_bytes. The
 * cache cases depend on when vectors are destroyed or overwritten, since that is when a buffer can
 * return to the cache.
 */
#include "core/value_vector.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "doctest.h"

namespace morvik {
namespace {

ValueVector of(std::initializer_list<double> xs) { return ValueVector::copy_of(std::data(xs), xs.size()); }

TEST_CASE("combinations stretch a length-1 side and refuse other mismatches with the one text") {
  struct Case {
    std::initializer_list<double> left, right;
    std::initializer_list<double> sum;  // empty: the lengths do not combine
  };
  const Case cases[] = {
      {{1, 2}, {10, 20}, {11, 22}},
      {{1, 2}, {10}, {11, 12}},
      {{1}, {10, 20}, {11, 21}},
      {{1, 2}, {1, 2, 3}, {}},
      {{1, 2}, {}, {}},
  };
  for (const auto& c : cases) {
    ValueVector left = of(c.left);
    const ValueVector right = of(c.right);
    // Taken before plus_assign, which overwrites left: in the {1}, {10, 20} case left would
    // already have length 2.
    auto product = multiply(left, right);
    auto sum = plus_assign(left, right);
    // An expected sum of no elements marks a refusal, so a pair that combines to an empty vector,
    // such as {1} with {}, cannot be listed in this table.
    if (c.sum.size() == 0) {
      REQUIRE_FALSE(sum);
      CHECK(sum.error().code() == Error::Code::LengthMismatch);
      CHECK(sum.error().render() == "Value vectors of lengths " + std::to_string(c.left.size()) + " and " +
                                        std::to_string(c.right.size()) + " cannot be combined");
      CHECK_FALSE(product);
      continue;
    }
    REQUIRE(sum);
    CHECK(left.to_text() == of(c.sum).to_text());
    REQUIRE(product);
    CHECK(product->size() == c.sum.size());
  }
}

TEST_CASE("max and min stretch only the right side and a NaN yields the other side") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ValueVector left = of({1, nan, 5});
  REQUIRE(max_assign(left, of({3, 4, nan})));
  CHECK(left.to_text() == "[3, 4, 5]");
  REQUIRE(min_assign(left, of({4})));
  CHECK(left.to_text() == "[3, 4, 4]");
  ValueVector one = of({1});
  CHECK_FALSE(max_assign(one, of({1, 2})));
  // The answers glibc's fmax and fmin give: of +0 and -0 the right side, of
  // two NaNs the left one.
  const auto bits = [](double x) { return std::signbit(x) ? '-' : '+'; };
  // Both functions must give the same answers here, because ties and NaN pairs are settled by side
  // and not by size. The signs are read as bits, since +0 == -0 and a NaN compares unequal to
  // itself.
  for (auto* pick : {&max_assign, &min_assign}) {
    ValueVector zeros = of({0.0, -0.0, nan, -nan});
    REQUIRE((*pick)(zeros, of({-0.0, 0.0, -nan, nan})));
    CHECK(bits(zeros[0]) == '-');
    CHECK(bits(zeros[1]) == '+');
    CHECK((std::isnan(zeros[2]) && bits(zeros[2]) == '+'));
    CHECK((std::isnan(zeros[3]) && bits(zeros[3]) == '-'));
  }
}

TEST_CASE("a vector of length 1 lives inline and survives release as a buffer") {
  ValueVector v(2.5);
  CHECK(v.size() == 1);
  CHECK(v.is_scalar_zero() == false);
  CHECK(ValueVector(0.0).is_scalar_zero());
  // The value sits inside the object, so release has to allocate a one-element buffer for it
  // before the vector becomes empty.
  double* p = v.release();
  CHECK(p[0] == 2.5);
  CHECK(v.empty());
  std::free(p);
  ValueVector w = ValueVector::filled(3, 1.0).clone();
  CHECK(w.to_text() == "[1, 1, 1]");
}

// Large buffers pass through the open block cache.
constexpr std::size_t kLarge = BlockCache::kMinBytes / sizeof(double);

TEST_CASE("a scope hands a freed large buffer out again for the same size only") {
  const BlockScope scope;
  ValueVector a = ValueVector::filled(kLarge, 1.0);
  const double* first = a.data();
  // Move assignment frees the old buffer, which puts it in the cache; from here on the address in
  // first is compared but not read through.
  a = ValueVector();
  CHECK(current_block_cache()->kept_bytes() == kLarge * sizeof(double));
  // Allocated while the first buffer is still in the cache, so a differing address shows that a
  // larger request does not take it.
  ValueVector other = ValueVector::uninitialized(kLarge + 1);  // another size: not the kept buffer
  CHECK(other.data() != first);
  ValueVector again = ValueVector::filled(kLarge, 2.0);
  CHECK(again.data() == first);
  CHECK(again[kLarge - 1] == 2.0);
  CHECK(current_block_cache()->kept_bytes() == 0);
  ValueVector small = ValueVector::uninitialized(kLarge / 2);  // below the size kept
  small = ValueVector();
  CHECK(current_block_cache()->kept_bytes() == 0);
}

TEST_CASE("the cache keeps no more than its bound, an inner scope uses the outer one's, and none is open after") {
  CHECK(current_block_cache() == nullptr);
  {
    const BlockScope outer(2 * BlockCache::kMinBytes);
    BlockCache* cache = current_block_cache();
    REQUIRE(cache != nullptr);
    {
      const BlockScope inner;
      CHECK(current_block_cache() == cache);
      // All three are alive together, so none can reuse another's buffer, and they are freed when
      // the inner block ends. The outer bound has room for two.
      ValueVector a = ValueVector::uninitialized(kLarge), b = ValueVector::uninitialized(kLarge),
                  c = ValueVector::uninitialized(kLarge);
    }
    CHECK(current_block_cache() == cache);
    CHECK(cache->kept_bytes() == 2 * BlockCache::kMinBytes);  // the third went back to malloc
  }
  CHECK(current_block_cache() == nullptr);
  // Outside a scope a freed buffer is not kept, and allocation still works.
  ValueVector v = ValueVector::filled(kLarge, 3.0);
  CHECK(v[0] == 3.0);
}

TEST_CASE("threads keeping and taking buffers at once leave the count and the bound right") {
  // Blocks of a run on many threads free their buffers on one thread and
  // take them on another; the shards must neither lose a buffer nor count one
  // twice, nor hold more than the bound.
  const std::size_t bytes = BlockCache::kMinBytes, bound = 24 * bytes;
  BlockCache cache(bound);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, bytes, t] {
      std::vector<void*> held;
      for (int round = 0; round < 400; ++round) {
        void* block = cache.take(bytes);
        held.push_back(block != nullptr ? block : std::malloc(bytes));
        // The limit cycles from 1 to 5, shifted by t, so the threads return blocks at differing
        // moments: with t = 3 it is 4 in round 0, 5 in round 1 and 1 in round 2.
        if (held.size() > static_cast<std::size_t>(1 + (round + t) % 5)) {
          for (void* b : held) {
            // When keep returns false the block still belongs to this thread, which must free it.
            if (!cache.keep(b, bytes)) std::free(b);
          }
          held.clear();
        }
      }
      for (void* b : held) {
        if (!cache.keep(b, bytes)) std::free(b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Read after the joins, when no other thread touches the cache, so it can be compared exactly
  // with what draining yields.
  const std::size_t kept = cache.kept_bytes();
  CHECK(kept <= bound);
  std::size_t drained = 0;
  while (void* block = cache.take(bytes)) {
    std::free(block);
    drained += bytes;
  }
  CHECK(drained == kept);
  CHECK(cache.kept_bytes() == 0);
}

TEST_CASE("a buffer given away inside a scope is a malloc buffer the new owner frees, never kept") {
  const BlockScope scope;
  ValueVector v = ValueVector::filled(kLarge, 4.0);
  double* given = v.release();
  CHECK(given[kLarge - 1] == 4.0);
  std::free(given);
  // std::free bypasses the cache, so the count stays at zero even with the scope open.
  CHECK(current_block_cache()->kept_bytes() == 0);
}

}  // namespace
}  // namespace morvik
