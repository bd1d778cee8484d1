// The point transform and its threshold derivative, which differ only in what a node adds for its
// smoothed step s (s itself or the bump (1 - s) * s) and in the matching slope. Failures of the
// checks are reported at the kernel that calls these.
#pragma once

#include <cstdint>
#include <source_location>

#include "ect/step_loops.h"
#include "platform/ndarray.h"

namespace kelvano {

// sums[slot[i]][j][k] += term(step(lin[k], nh[i, j])) over nodes i = 0 .. N - 1 in ascending
// order, into `sums`, a zeroed row-major array whose trailing axes are D x T and whose leading
// axes are the slots (slot[i] indexes them flattened). slot must hold N in-range entries.
void sum_steps(const NdArray<float>& nh, const std::int64_t* slot, const NdArray<float>& lin,
               float scale, StepTerm term, NdArray<float>& sums);

// out[batch[i], k, j] += term(step(lin[k], nh[i, j])) over nodes i in ascending order: a
// dim_size x T x D array. Only the first N entries of batch are used.
NdArray<float> sum_node_terms(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                              const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                              StepTerm term,
                              std::source_location where = std::source_location::current());

// grad[i, j] = sum over k (ascending, from +0) of slope(step(lin[k], nh[i, j])) *
// grad_output[batch[i], k, j]: an N x D array. grad_output may be larger than B x T x D.
NdArray<float> node_term_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, const NdArray<float>& grad_output,
                                  float scale, SlopeTerm term,
                                  std::source_location where = std::source_location::current());

}  // namespace kelvano
