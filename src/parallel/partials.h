// Per-item partial results of the parallel kernels: shaping them and placing them into the output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/integers.h"
#include "core/ndarray.h"
#include "parallel/pool.h"

namespace kelvano {

// The split of a kernel's directions into work items: windows of consecutive directions, whole
// vectors of 16, about one window per worker (a window's per-node bookkeeping is paid once per
// window), and at most 8 vectors wide, so that many directions still make enough items to share
// out.
struct DirectionWindows {
  explicit DirectionWindows(std::size_t n_dirs) : n_dirs(n_dirs) {
    constexpr std::size_t kVector = 16, kMaxVectors = 8;
    const std::size_t per_worker = ceil_div(ceil_div(n_dirs, kVector), pool_workers());
    width = kVector * std::clamp<std::size_t>(per_worker, 1, kMaxVectors);
  }
  std::size_t count() const { return ceil_div(n_dirs, width); }
  std::size_t first(std::size_t item) const { return item * width; }
  std::size_t size(std::size_t item) const { return std::min(width, n_dirs - item * width); }

  std::size_t n_dirs, width;
};

// Copies partial result j into out's slice at index first + j along `item_axis`, and releases the
// partials. A partial has the shape of that slice, or the shape of out with extent 1 along
// `item_axis`. This is the only write into `out`, so every element comes from exactly one item.
void place_partials(std::vector<NdArray<float>>& partials, int item_axis, NdArray<float>& out,
                    std::size_t first = 0);

// At most this many items run in one ordered parallel map (see map_and_place).
inline constexpr std::size_t kItemsPerMap = 1024;

// The execution model of the parallel kernels: item(0) .. item(n - 1) run in the ordered parallel
// map, and the calling thread places their results into the output, made by make_output() once
// the first map has returned, with place(out, first, results) in item order. The items go
// through the map in consecutive runs of at most kItemsPerMap, each run placed before the next
// starts, so that the partial results held at once, and their bookkeeping, stay bounded however
// many items a call has (a million directions of empty partials would otherwise cost gigabytes).
// A failing item ends the call after its run, with the failure of its run's lowest failing item:
// the lowest of the call, since every earlier run succeeded. When the output is empty, the first
// run is the last: the other items would place nothing and, having the same shapes, could not
// fail where the first did not (and an empty output may count its items in the trillions).
template <class Item, class MakeOutput, class Place>
auto map_and_place(std::size_t n, Item&& item, MakeOutput&& make_output, Place&& place) {
  std::optional<decltype(make_output())> out;
  std::size_t first = 0;
  do {  // at least one map, even of no item: the first call starts the pool
    const std::size_t count = std::min(kItemsPerMap, n - first);
    auto results = parallel_map(count, [&](std::size_t i) { return item(first + i); });
    if (!out) out.emplace(make_output());
    place(*out, first, results);
    first += count;
  } while (first < n && out->size() != 0);
  return std::move(*out);
}

// map_and_place over windows of directions: window(j0, width) computes the partial result of
// directions j0 .. j0 + width - 1, and place(partial, out, j0) puts it into the output. Each
// partial is freed once placed.
template <class Window, class MakeOutput, class Place>
auto map_windows(const DirectionWindows& windows, Window&& window, MakeOutput&& make_output,
                 Place&& place) {
  return map_and_place(
      windows.count(),
      [&](std::size_t item) { return window(windows.first(item), windows.size(item)); },
      make_output, [&](auto& out, std::size_t first, auto& partials) {
        for (std::size_t p = 0; p < partials.size(); ++p) {
          const auto partial = std::move(partials[p]);
          place(partial, out, windows.first(first + p));
        }
      });
}

// The same for partial results shaped like the output but for their width along the last axis,
// the axis of directions.
template <class Window, class MakeOutput>
auto map_windows(const DirectionWindows& windows, Window&& window, MakeOutput&& make_output) {
  return map_windows(windows, window, make_output,
                     [](const auto& partial, auto& out, std::size_t j0) { place_last_axis(partial, out, j0); });
}

}  // namespace kelvano
