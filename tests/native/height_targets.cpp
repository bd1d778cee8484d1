// Checks the node-height product on every target this CPU runs and for every layout of its
// operands: each height must be x[n][0] * v[0][j] followed by one fused multiply-add per further
// coordinate, bit for bit, whether the operands are row-major, column-major or strided slices and
// whatever the tile that computes it. Prints "checked <target>" per target and exits 1 on the
// first mismatches.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "testing/hooks.h"
#include "simd/cpu.h"

namespace {

using namespace kelvano;

int mismatches = 0;

// A rows x cols window on `storage` with the given element strides.
View<const float> window(const std::vector<float>& storage, std::size_t rows, std::size_t cols, std::ptrdiff_t s0,
                         std::ptrdiff_t s1) {
  View<const float> v;
  v.data = storage.data();
  v.ndim = 2;
  v.extent = {rows, cols};
  v.stride = {s0, s1};
  return v;
}

// The operand values at (r, c) = value(r, c), laid out row-major, column-major, or as the slice
// b = 1 of a column-major stack of three.
enum class Layout { row_major, column_major, stacked_slice };

std::vector<float> lay_out(const std::vector<float>& values, std::size_t rows, std::size_t cols, Layout layout,
                           View<const float>& view) {
  std::vector<float> storage(layout == Layout::stacked_slice ? 3 * rows * cols + 1 : rows * cols + 1);
  std::ptrdiff_t s0 = static_cast<std::ptrdiff_t>(cols), s1 = 1, offset = 0;
  if (layout == Layout::column_major) s0 = 1, s1 = static_cast<std::ptrdiff_t>(rows);
  if (layout == Layout::stacked_slice) s0 = 3, s1 = static_cast<std::ptrdiff_t>(3 * rows), offset = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) storage[offset + r * s0 + c * s1] = values[r * cols + c];
  }
  view = window(storage, rows, cols, s0, s1);
  view.data += offset;
  return storage;
}

}  // namespace

int main() {
  struct Shape {
    std::size_t n, p, m;
  };
  const Shape shapes[] = {{37, 3, 70}, {5, 1, 17}, {19, 64, 33}, {66, 2, 9}, {3, 130, 5}, {1, 7, 1}, {70, 8, 64}};
  const Layout layouts[] = {Layout::row_major, Layout::column_major, Layout::stacked_slice};
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const float specials[] = {NAN, INFINITY, -INFINITY, -0.0f, 3e38f, 1e-40f};
  for (const Isa isa : kIsas) {
    if (!cpu_supports(isa)) continue;
    for (const Shape& s : shapes) {
      std::vector<float> x(s.n * s.p), v(s.p * s.m);
      for (float& e : x) e = normal(rng);
      for (float& e : v) e = normal(rng);
      for (std::size_t i = 0; i < std::size(specials) && i < x.size(); ++i) x[(i * 7) % x.size()] = specials[i];
      for (const Layout x_layout : layouts) {
        for (const Layout v_layout : layouts) {
          View<const float> xv, vv;
          const auto x_storage = lay_out(x, s.n, s.p, x_layout, xv);
          const auto v_storage = lay_out(v, s.p, s.m, v_layout, vv);
          const auto nh = node_heights(isa, xv, vv);
          for (std::size_t n = 0; n < s.n; ++n) {
            for (std::size_t j = 0; j < s.m; ++j) {
              float want = x[n * s.p] * v[j];
              for (std::size_t p = 1; p < s.p; ++p) want = std::fma(x[n * s.p + p], v[p * s.m + j], want);
              const float got = nh(n, j);
              const bool same = std::memcmp(&got, &want, sizeof(float)) == 0 || (std::isnan(got) && std::isnan(want));
              if (!same && ++mismatches <= 20) {
                std::printf("%s %zu x %zu x %zu, layouts %d %d: height (%zu, %zu) is %a, not %a\n", isa_name(isa), s.n,
                            s.p, s.m, static_cast<int>(x_layout), static_cast<int>(v_layout), n, j, got, want);
              }
            }
          }
        }
      }
    }
    std::printf("checked %s\n", isa_name(isa));
  }
  std::printf("mismatches %d\n", mismatches);
  return mismatches ? 1 : 0;
}
