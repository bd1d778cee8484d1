// Checks of the ordered parallel map that Python cannot reach: results in index order, every item
// evaluated once, the failure of the lowest failing item whatever its type, every other result
// released, small maps on the calling thread, and a pool that keeps working after failures.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/failure.h"
#include "parallel/pool.h"

using kelvano::parallel_map;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// Counts the live objects of the results, across threads.
struct Tracked {
  static std::atomic<int> live;
  Tracked() { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
};
std::atomic<int> Tracked::live{0};

void squares_in_order() {
  std::vector<std::atomic<int>> calls(1000);
  auto squares = parallel_map(1000, [&](std::size_t i) {
    ++calls[i];
    return i * i;
  });
  check(squares.size() == 1000, "one result per item");
  for (std::size_t i = 0; i < squares.size(); ++i) {
    check(squares[i] == i * i, "results in index order");
    check(calls[i] == 1, "every item evaluated once");
  }
}

void lowest_failure_wins() {
  for (int round = 0; round < 20; ++round) {
    try {
      parallel_map(64, [](std::size_t i) {
        if (i == 50) throw std::bad_alloc();
        if (i == 41) throw std::runtime_error("item 41");
        if (i == 17) kelvano::fail("item 17");
        return Tracked();
      });
      check(false, "a failing map returns nothing");
    } catch (const kelvano::Failure& failure) {
      check(std::string(failure.what()) == "item 17", "the lowest failing item's failure");
    } catch (...) {
      check(false, "the lowest failing item's failure type");
    }
    check(Tracked::live == 0, "results of a failed map are released");
  }
}

void small_maps_on_the_calling_thread() {
  const auto caller = std::this_thread::get_id();
  auto one = parallel_map(1, [](std::size_t) { return std::this_thread::get_id(); });
  check(one.size() == 1 && one[0] == caller, "one item runs on the calling thread");
  auto none = parallel_map(0, [](std::size_t) {
    check(false, "no item of an empty map runs");
    return 0;
  });
  check(none.empty(), "an empty map has no results");
  try {
    parallel_map(1, [](std::size_t) -> int { throw std::runtime_error("only item"); });
    check(false, "a failing single item fails the map");
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()) == "only item", "the single item's failure");
  }
}

void items_spread_over_workers() {
  // Slow items, so that every worker takes some.
  auto ids = parallel_map(16, [](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::this_thread::get_id();
  });
  check(std::set(ids.begin(), ids.end()).size() == 2, "two workers share the items");
}

}  // namespace

int main() {
  squares_in_order();
  lowest_failure_wins();
  small_maps_on_the_calling_thread();
  squares_in_order();  // still working after the failures
  items_spread_over_workers();
  std::printf("%d failed checks\n", failures);
  return failures == 0 ? 0 : 1;
}
