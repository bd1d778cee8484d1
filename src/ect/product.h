// The operands of one call of the node-height product's vector body (heights_body.h).
#pragma once

#include <cstddef>

namespace kelvano {

// C = A . B for one call of the product: C is rows x cols with row r at c + r * c_row; A is
// rows x depth with element (r, k) at a[r * a_row + k * a_depth]; B is depth x cols with row k
// contiguous at b + k * b_row. depth >= 1.
struct ProductOperands {
  const float* a;
  std::ptrdiff_t a_row, a_depth;
  const float* b;
  std::ptrdiff_t b_row;
  float* c;
  std::ptrdiff_t c_row;
  std::size_t rows, cols, depth;
};

using Multiply = void (*)(const ProductOperands& p);

}  // namespace kelvano
