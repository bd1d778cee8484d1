/*
 * Instantiates the shared vector body of the height product for AVX-512.
 */
#include "ect/heights_body.h"

namespace kelvano {

void multiply_avx512(const ProductOperands& p) { simd::multiply<simd::Avx512>(p); }

}  // namespace kelvano
