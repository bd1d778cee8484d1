// The process-wide worker pool and the ordered parallel map that every parallel kernel runs on.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvano {

namespace pool_detail {

using ItemBody = void (*)(void* context, std::size_t item) noexcept;

// Calls body(context, i) once for every i in [0, n): on at most `workers` of the pool's workers
// (0: all of them), or on the calling thread when that is one, when n < 2 or when the pool cannot
// be used in this process (see pool.cpp). The first call starts the pool. Returns once every item
// has finished.
void run_items(std::size_t n, ItemBody body, void* context, std::size_t workers = 0);

}  // namespace pool_detail

// How many workers a map of this thread would use (1 in a forked child, which maps on the
// calling thread): for kernels that size their items to the pool.
std::size_t pool_workers();

// How many workers a call of about `seconds` of work on one thread keeps busy (at least 1, at most
// pool_workers()): waking a worker costs more than a share of a fraction of a millisecond, and
// far more on a host whose cores are busy with other processes, where the region waits for its
// slowest thread.
std::size_t workers_for(double seconds);

// Copies `bytes` bytes from `from` to `to` (the two must not overlap), sharing large blocks out
// among the workers: on fresh memory every page costs a fault and clearing, and a large argument
// copied on one thread can take as long as the parallel kernel that follows it.
void copy_on_workers(void* to, const void* from, std::size_t bytes);

// Zeroes `bytes` bytes at `to` the same way, so that a large result's pages are faulted in on the
// workers.
void zero_on_workers(void* to, std::size_t bytes);

// Evaluates item(0) .. item(n - 1), each on some worker (at most `workers` of them, 0 for all),
// and returns the n results in index order, whatever the worker count and the scheduling. Items
// may share only data they read; each writes nothing but its own result. If items fail, the
// failure of the lowest failing item is rethrown on the calling thread once no item is running,
// and every other result is released.
template <class F>
auto parallel_map(std::size_t n, F&& item, std::size_t workers = 0)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using Result = std::invoke_result_t<F&, std::size_t>;
  // One result slot and one failure slot per item: no two items ever write the same object.
  struct Slots {
    F& item;
    std::vector<std::optional<Result>> results;
    std::vector<std::exception_ptr> failures;
  } slots{item, std::vector<std::optional<Result>>(n), std::vector<std::exception_ptr>(n)};

  pool_detail::run_items(
      n,
      [](void* context, std::size_t i) noexcept {
        auto& s = *static_cast<Slots*>(context);
        try {
          s.results[i].emplace(s.item(i));
        } catch (...) {
          s.failures[i] = std::current_exception();
        }
      },
      &slots, workers);

  for (const std::exception_ptr& failure : slots.failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<Result> results;
  results.reserve(n);
  for (std::optional<Result>& result : slots.results) results.push_back(std::move(*result));
  return results;
}

}  // namespace kelvano
