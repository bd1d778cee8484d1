// The vector body of the node-height product, instantiated for every target by heights.cpp (see
// simd/foreach_target.h; no include guard).
#include <cstddef>

#include "ect/product.h"
#include "simd/simd.h"
#include "simd/simd_loops.h"

KELVANO_TARGET_BEGIN

namespace product_detail {

// Rows r0 .. r0 + NR - 1 and NV vectors of columns from c0, the last vector `last` (Full or a
// Part). Every element is a[r][0] * b[0][c], then fma(a[r][k], b[k][c], .) for k = 1, 2, ...
// in ascending order: the same operations for every tile shape, target and memory layout.
template <class S, int NR, int NV, class Last>
KELVANO_INLINE void tile(const ProductOperands& p, std::size_t r0, std::size_t c0, Last last) {
  using F = typename S::F;
  constexpr std::size_t L = S::lanes;
  const auto load_b = [&](std::size_t k, int v) {
    const float* at = p.b + static_cast<std::ptrdiff_t>(k) * p.b_row + c0 + v * L;
    return v == NV - 1 ? S::load(at, last) : S::load(at, Full{});
  };
  const auto a_at = [&](int r, std::size_t k) {
    return S::set(p.a[static_cast<std::ptrdiff_t>(r0 + r) * p.a_row + static_cast<std::ptrdiff_t>(k) * p.a_depth]);
  };
  F acc[NR][NV];
  F bv[NV];
  for (int v = 0; v < NV; ++v) bv[v] = load_b(0, v);
  for (int r = 0; r < NR; ++r) {
    const F a = a_at(r, 0);
    for (int v = 0; v < NV; ++v) acc[r][v] = a * bv[v];
  }
  for (std::size_t k = 1; k < p.depth; ++k) {
    for (int v = 0; v < NV; ++v) bv[v] = load_b(k, v);
    for (int r = 0; r < NR; ++r) {
      const F a = a_at(r, k);
      for (int v = 0; v < NV; ++v) acc[r][v] = S::fma(a, bv[v], acc[r][v]);
    }
  }
  for (int r = 0; r < NR; ++r) {
    float* row = p.c + static_cast<std::ptrdiff_t>(r0 + r) * p.c_row + c0;
    for (int v = 0; v < NV; ++v) {
      if (v == NV - 1) {
        S::store(row + v * L, acc[r][v], last);
      } else {
        S::store(row + v * L, acc[r][v], Full{});
      }
    }
  }
}

// Vectors of columns per tile: the accumulators of a 4-row tile and the B vectors must fit in the
// target's registers (32 on AVX-512, 16 on AVX2 and SSE2).
template <class S>
inline constexpr int kTileVectors = S::lanes == 16 ? 4 : 2;

// Rows r0 .. r0 + NR - 1 over the columns [c_begin, c_end): whole tiles, then single vectors, the
// last one partial.
template <class S, int NR>
KELVANO_INLINE void row_block(const ProductOperands& p, std::size_t r0, std::size_t c_begin,
                                   std::size_t c_end) {
  constexpr std::size_t step = kTileVectors<S> * S::lanes;
  std::size_t c = c_begin;
  for (; c + step <= c_end; c += step) tile<S, NR, kTileVectors<S>>(p, r0, c, Full{});
  for_each_block<S>(c_end - c, [&](std::size_t j, auto part) { tile<S, NR, 1>(p, r0, c + j, part); });
}

}  // namespace product_detail

// C = A . B, the columns in panels whose rows of B (depth x panel floats) stay in the level-2
// cache while every block of four rows of A passes over them.
template <class S>
void multiply(const ProductOperands& p) {
  using namespace product_detail;
  constexpr std::size_t step = kTileVectors<S> * S::lanes;
  constexpr std::size_t kPanelFloats = std::size_t{1} << 15;  // 128 KiB of B
  const std::size_t panel = (kPanelFloats / p.depth / step + 1) * step;
  for (std::size_t c_begin = 0; c_begin < p.cols; c_begin += panel) {
    const std::size_t c_end = p.cols - c_begin < panel ? p.cols : c_begin + panel;
    std::size_t r = 0;
    for (; r + 4 <= p.rows; r += 4) row_block<S, 4>(p, r, c_begin, c_end);
    switch (p.rows - r) {
      case 3:
        row_block<S, 3>(p, r, c_begin, c_end);
        break;
      case 2:
        row_block<S, 2>(p, r, c_begin, c_end);
        break;
      case 1:
        row_block<S, 1>(p, r, c_begin, c_end);
        break;
      default:
        break;
    }
  }
}

// The entry of this target.
inline constexpr Multiply multiply_entry = &multiply<Vec>;

KELVANO_TARGET_END
