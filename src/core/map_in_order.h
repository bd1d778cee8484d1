// The sequential twin of parallel_map (parallel/pool.h), for kernels whose work is split into
// items in the same way on one thread and on the pool.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace kelvano {

// item(0) .. item(n - 1) on the calling thread, their results in index order.
template <class F>
auto map_in_order(std::size_t n, F&& item) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  std::vector<std::invoke_result_t<F&, std::size_t>> results;
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) results.push_back(item(i));
  return results;
}

}  // namespace kelvano
