// Seeded directions uniform on the sphere: normal vectors scaled to unit length.
#include "directions/columns.h"
#include "directions/generators.h"
#include "directions/random_source.h"
#include "directions/ziggurat.h"

namespace kelvano {

NdArray<float> uniform_directions(std::uint64_t num_thetas, std::uint64_t d, std::uint64_t seed) {
  auto out = NdArray<float>::uninitialized({d, num_thetas});
  if (d == 0) return out;  // nothing is drawn, however many empty columns there are
  ChaChaStream rng(seed);
  const ZigguratTables& tables = ziggurat_tables();
  // Draws are taken column by column, so a column never depends on how many follow it.
  for (std::size_t t = 0; t < num_thetas; ++t) {
    for (std::size_t r = 0; r < d; ++r) {
      out(r, t) = static_cast<float>(standard_normal(rng, tables));
    }
    normalize_column(out, t);
  }
  return out;
}

}  // namespace kelvano
