// Checks the vector bodies of the counts on every target this CPU runs: the bucket codes against
// the scalar bucket rule, the node-by-node count against one addition per bucket, and the running
// sums against float32 additions in row order, over special heights, cell boundaries, tails of
// partial vectors and counts past 2^24. Prints "checked <target>" per target and exits 1 on the
// first mismatches.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ect/count_tiles.h"
#include "ect/buckets.h"
#include "simd/cpu.h"

namespace {

using namespace kelvano;

int mismatches = 0;

void check(bool ok, const char* target, const char* what, std::uint64_t resolution, std::size_t at) {
  if (!ok && ++mismatches <= 20) {
    std::printf("%s %s: resolution %" PRIu64 ", element %zu\n", target, what, resolution, at);
  }
}

// Heights around every cell boundary of the resolution, special values, and random ones.
std::vector<float> heights_for(std::uint64_t resolution, std::mt19937& rng) {
  std::vector<float> h = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, NAN, -NAN, INFINITY, -INFINITY,
                          3e38f, -3e38f, 1e-45f, -1e-45f, 1.0000001f, -1.0000001f, 0.99999994f};
  const std::uint64_t step = resolution / 50 + 1;
  for (std::uint64_t k = 0; k <= resolution; k += step) {
    const float edge = -1.0f + 2.0f * static_cast<float>(k) / static_cast<float>(resolution);
    h.push_back(edge);
    h.push_back(std::nextafter(edge, -2.0f));
    h.push_back(std::nextafter(edge, 2.0f));
  }
  std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
  while (h.size() < 1000) h.push_back(uniform(rng));
  return h;
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  for (const Isa isa : kIsas) {
    if (!cpu_supports(isa)) continue;
    const char* name = isa_name(isa);
    const CountKernels& target = count_kernels(isa);
    for (const std::uint64_t resolution : {1ull, 2ull, 4ull, 7ull, 128ull, 1000ull, 1ull << 24}) {
      const float factor = bucket_factor(resolution);
      const SmallBucketRule rule{factor, static_cast<float>(resolution - 1)};
      const std::vector<float> h = heights_for(resolution, rng);

      // Codes of 40 rows of 23 heights, rows 25 floats apart.
      const std::size_t rows = 40, width = 23, stride = 25;
      std::vector<std::uint32_t> code(rows * width);
      target.bucket_codes(h.data(), rows, width, stride, rule, code.data());
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t t = 0; t < width; ++t) {
          const float x = h[r * stride + t];
          check(code[r * width + t] == bucket(x, factor, resolution), name, "bucket code", resolution, r * stride + t);
        }
      }

      // The same rows counted node by node into the cells of three graphs, from graph 5 on.
      if (resolution > 1000) continue;
      const std::vector<std::int64_t> groups = {6, 5, 7, 5, 5, 6, 7, 7, 5, 6, 6, 6, 5, 7, 5, 5, 7, 6, 5, 5,
                                                7, 7, 6, 5, 6, 5, 7, 6, 6, 5, 7, 5, 6, 7, 5, 6, 5, 7, 6, 5};
      std::vector<std::uint32_t> cells(3 * resolution * width, 0), expected(cells.size(), 0);
      target.count_rows({h.data(), rows, width, static_cast<std::ptrdiff_t>(stride), groups.data(), 5, resolution,
                         cells.data()},
                        rule);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t t = 0; t < width; ++t) {
          ++expected[((groups[r] - 5) * resolution + bucket(h[r * stride + t], factor, resolution)) * width + t];
        }
      }
      check(cells == expected, name, "node-by-node count", resolution, 0);
    }

    // Running sums of 300 x 19 counts, some past 2^24, where float32 additions round.
    const std::size_t rows = 300, width = 19;
    std::vector<std::uint32_t> counts(rows * width);
    std::uniform_int_distribution<std::uint32_t> small(0, 100), large(0, 1u << 26);
    for (std::size_t c = 0; c < counts.size(); ++c) counts[c] = c % 7 == 0 ? large(rng) : small(rng);
    std::vector<float> cells(counts.size());
    std::memcpy(cells.data(), counts.data(), counts.size() * sizeof(float));
    target.running_sums(cells.data(), rows, width);
    for (std::size_t t = 0; t < width; ++t) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < rows; ++k) {
        sum = sum + static_cast<float>(std::min(counts[k * width + t], kExactCount));
        check(std::memcmp(&sum, &cells[k * width + t], sizeof(float)) == 0, name, "running sum", 0, k * width + t);
      }
    }
    std::printf("checked %s\n", name);
  }
  std::printf("mismatches %d\n", mismatches);
  return mismatches ? 1 : 0;
}
