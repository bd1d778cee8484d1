/*
 * Instantiates the shared vector body of the height product for AVX2.
 */
#include "ect/heights_body.h"

namespace kelvano {

void multiply_avx2(const ProductOperands& p) { simd::multiply<simd::Avx2>(p); }

}  // namespace kelvano
