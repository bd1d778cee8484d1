// The deterministic direction sets and the normalisation of given directions.
#include "directions/generators.h"

#include <cmath>
#include <source_location>

#include "directions/columns.h"
#include "core/compiler.h"

namespace kelvano {

namespace {

// The float32 values nearest to 2*pi and pi; every angle is built from them in float32.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

// Fills the m columns from `first` on with evenly spaced directions in the plane of axes a and b:
// the sine on axis a and the cosine on axis b, so the first direction is the unit vector of b.
// The angle is multiplied before it is divided, each step rounded to float32.
void fill_plane(NdArray<float>& out, std::size_t a, std::size_t b, std::size_t first,
                std::uint64_t m) {
  const float count = static_cast<float>(m);
  for (std::uint64_t k = 0; k < m; ++k) {
    const float theta = (static_cast<float>(k) * kTwoPi) / count;
    out(a, first + k) = std::sin(theta);
    out(b, first + k) = std::cos(theta);
  }
}

}  // namespace

NdArray<float> directions_2d(std::uint64_t num_thetas) {
  auto out = NdArray<float>::uninitialized({2, num_thetas});
  fill_plane(out, 0, 1, 0, num_thetas);
  return out;
}

NdArray<float> multiview_directions(std::uint64_t num_thetas, std::uint64_t d) {
  auto out = NdArray<float>::zeros({d, num_thetas});
  if (d < 2 || num_thetas == 0) return out;
  // The d(d-1)/2 coordinate planes, in lexicographic order of their axis pairs. When their
  // count does not fit 64 bits it is far above num_thetas, which then all go to the first plane.
  std::uint64_t planes;
  const bool too_many = d % 2 == 0 ? KELVANO_MUL_OVERFLOW(d / 2, d - 1, &planes)
                                   : KELVANO_MUL_OVERFLOW(d, (d - 1) / 2, &planes);
  const std::uint64_t share = too_many ? 0 : num_thetas / planes;
  const std::uint64_t rest = too_many ? num_thetas : num_thetas % planes;
  // The first plane takes the remainder as well; the loops stop at the last filled column, so
  // planes that receive nothing are never visited.
  std::uint64_t column = 0, m = share + rest;
  for (std::uint64_t a = 0; a + 1 < d && column < num_thetas; ++a) {
    for (std::uint64_t b = a + 1; b < d && column < num_thetas; ++b) {
      fill_plane(out, a, b, column, m);
      column += m;
      m = share;
    }
  }
  return out;
}

NdArray<float> spherical_grid_directions(std::uint64_t num_thetas, std::uint64_t num_phis) {
  if (num_thetas == 0 || num_phis == 0) return NdArray<float>::zeros({3, 0});
  // num_thetas * num_phis itself may wrap around 64 bits, so the grid's size is checked as that
  // of a 3 x num_thetas x num_phis array before the product is formed.
  checked_element_count(3, Extents{3, num_thetas, num_phis}, sizeof(float),
                        std::source_location::current());
  auto out = NdArray<float>::uninitialized({3, num_thetas * num_phis});
  const float phi_count = static_cast<float>(num_phis);
  // The polar divisor is num_thetas + 2: the polar angles run from pi/(T+2) to T*pi/(T+2).
  const float theta_divisor = static_cast<float>(num_thetas + 2);
  std::size_t column = 0;
  for (std::uint64_t j = 0; j < num_phis; ++j) {
    const float phi = (static_cast<float>(j) * kTwoPi) / phi_count;
    const float cos_phi = std::cos(phi), sin_phi = std::sin(phi);
    for (std::uint64_t k = 1; k <= num_thetas; ++k, ++column) {
      const float theta = (static_cast<float>(k) * kPi) / theta_divisor;
      const float sin_theta = std::sin(theta);
      out(0, column) = cos_phi * sin_theta;
      out(1, column) = sin_theta * sin_phi;
      out(2, column) = std::cos(theta);
    }
  }
  return out;
}

NdArray<float> normalize_directions(NdArray<float> v) {
  // With no rows there is nothing to scale, however many (empty) columns there are.
  if (v.extent(0) == 0) return v;
  for (std::size_t j = 0; j < v.extent(1); ++j) normalize_column(v, j);
  return v;
}

}  // namespace kelvano
