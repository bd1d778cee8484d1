// Exposes the pieces of the seeded random source to tests/test_random_source.py:
//   block ROUNDS COUNTER STREAM K0..K7   the 16 output words of one ChaCha block (hex)
//   seed S                               the eight key words expanded from seed S (hex)
//   draws S N                            the first N 64-bit draws of the stream of seed S (hex)
//   tables                               x[i] and f[i] of the ziggurat tables, one pair a line
//   normals S N PATH                     N standard normal draws of seed S as float64 to PATH
// Numbers on the command line are decimal or 0x-prefixed hex.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testing/hooks.h"
#include "directions/ziggurat.h"

using namespace kelvano;

namespace {

std::uint64_t number(const char* text) { return std::strtoull(text, nullptr, 0); }

int usage() {
  std::fprintf(stderr, "usage: random_source block|seed|draws|tables|normals ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* command = argv[1];
  if (std::strcmp(command, "block") == 0 && argc == 13) {
    ChaChaKey key;
    for (int w = 0; w < 8; ++w) key[w] = static_cast<std::uint32_t>(number(argv[5 + w]));
    std::uint32_t out[16];
    chacha_block(key, number(argv[3]), number(argv[4]), static_cast<int>(number(argv[2])), out);
    for (std::uint32_t w : out) std::printf("%08x\n", w);
  } else if (std::strcmp(command, "seed") == 0 && argc == 3) {
    for (std::uint32_t w : expand_seed(number(argv[2]))) std::printf("%08x\n", w);
  } else if (std::strcmp(command, "draws") == 0 && argc == 4) {
    ChaChaStream rng(number(argv[2]));
    for (std::uint64_t k = number(argv[3]); k > 0; --k) {
      std::printf("%016llx\n", static_cast<unsigned long long>(rng.next_u64()));
    }
  } else if (std::strcmp(command, "tables") == 0 && argc == 2) {
    const ZigguratTables& t = ziggurat_tables();
    for (std::size_t i = 0; i < t.x.size(); ++i) std::printf("%a %a\n", t.x[i], t.f[i]);
  } else if (std::strcmp(command, "normals") == 0 && argc == 5) {
    ChaChaStream rng(number(argv[2]));
    const ZigguratTables& tables = ziggurat_tables();
    std::vector<double> values(number(argv[3]));
    for (double& z : values) z = standard_normal(rng, tables);
    std::FILE* file = std::fopen(argv[4], "wb");
    if (file == nullptr) return 1;
    const bool written = std::fwrite(values.data(), sizeof(double), values.size(), file) == values.size();
    if (std::fclose(file) != 0 || !written) return 1;
  } else {
    return usage();
  }
  return 0;
}
