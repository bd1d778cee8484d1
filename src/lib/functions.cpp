// One thin body per Python function: convert the arguments in parameter order, run the checks
// in their order, copy the arrays, call one kernel, wrap its result.
#include "lib/functions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "directions/generators.h"
#include "ect/channels.h"
#include "ect/counts.h"
#include "ect/derivative.h"
#include "ect/edges.h"
#include "ect/faces.h"
#include "ect/grid.h"
#include "ect/heights.h"
#include "ect/points.h"
#include "lib/arguments.h"
#include "lib/errors.h"
#include "lib/result.h"
#include "parallel/parallel_kernels.h"
#include "platform/cpu.h"

namespace kelvano::py {

namespace {

using I64 = std::int64_t;
using U64 = std::uint64_t;

// A trailing parameter named `scale` is the one optional parameter.
constexpr Signature signature(const char* name, std::initializer_list<const char*> params,
                              float scale_default = 0.0f) {
  Signature sig{name, {}, static_cast<int>(params.size()), static_cast<int>(params.size()),
                scale_default};
  int p = 0;
  for (const char* param : params) sig.params[p++] = param;
  if (std::string_view(sig.params[sig.n_params - 1]) == "scale") sig.n_required -= 1;
  return sig;
}

template <const Signature& Sig, PyObject* (*Body)(const Arguments&)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    // A KELVANO_SIMD that names no target this CPU runs fails every call, not only those of
    // functions that reach a vector kernel.
    chosen_isa();
    const Slots slots = parse_arguments(Sig, args, nargs, kwnames);
    return Body(Arguments(Sig, slots));
  });
}

// ---- direction sets and the threshold grid ----

PyObject* generate_uniform_directions(const Arguments& a) {
  const U64 num_thetas = a.u64(0), d = a.u64(1), seed = a.u64(2);
  return wrap_result(uniform_directions(num_thetas, d, seed));
}

PyObject* generate_2d_directions(const Arguments& a) {
  const U64 num_thetas = a.u64(0);
  return wrap_result(directions_2d(num_thetas));
}

PyObject* generate_multiview_directions(const Arguments& a) {
  const U64 num_thetas = a.u64(0), d = a.u64(1);
  return wrap_result(multiview_directions(num_thetas, d));
}

PyObject* generate_spherical_grid_directions(const Arguments& a) {
  const U64 num_thetas = a.u64(0), num_phis = a.u64(1);
  return wrap_result(spherical_grid_directions(num_thetas, num_phis));
}

PyObject* normalize_directions_body(const Arguments& a) {
  auto v = a.f32_array(0, 2);
  auto out = normalize_directions(v.owned_copy());
  return wrap_result(std::move(out));
}

PyObject* generate_lin(const Arguments& a) {
  const float radius = a.f32(0);
  const U64 resolution = a.u64(1);
  check_at_least("resolution", resolution, 1);
  return wrap_result(threshold_grid(radius, resolution));
}

// ---- heights ----

PyObject* compute_node_heights(const Arguments& a) {
  auto x = a.f32_array(0, 2);
  auto v = a.f32_array(1, 2);
  auto out = node_heights(x.owned_copy().view(), v.owned_copy().view());
  return wrap_result(std::move(out));
}

PyObject* compute_node_heights_batch_parallel(const Arguments& a) {
  auto x = a.f32_array(0, 3);
  auto v = a.f32_array(1, 2);
  auto out =
      node_heights_batch_parallel(x.owned_copy(CopyOn::workers), v.owned_copy(CopyOn::workers));
  return wrap_result(std::move(out));
}

PyObject* compute_ect_batch_parallel(const Arguments& a) {
  auto x = a.f32_array(0, 3);
  auto v = a.f32_array(1, 2);
  const float radius = a.f32(2);
  const U64 resolution = a.u64(3);
  const float scale = a.scale(4);
  check_at_least("resolution", resolution, 2);
  auto out = ect_batch_parallel(x.owned_copy(CopyOn::workers), v.owned_copy(CopyOn::workers),
                                radius, resolution, scale);
  return wrap_result(std::move(out));
}

// ---- smoothed transforms of points (sequential, derivative and parallel share the bodies) ----

using ForwardKernel = NdArray<float> (*)(const NdArray<float>&, const NdArray<I64>&,
                                         const NdArray<float>&, U64, float);
using BackwardKernel = NdArray<float> (*)(const NdArray<float>&, const NdArray<I64>&,
                                          const NdArray<float>&, const NdArray<float>&, float);

// (nh, batch, lin, dim_size, scale)
template <ForwardKernel Kernel, CopyOn Copier = CopyOn::calling_thread>
PyObject* points_forward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto lin = a.f32_array(2, 1);
  const U64 dim_size = a.u64(3);
  const float scale = a.scale(4);
  check_at_least("dim_size", dim_size, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier), lin.owned_copy(Copier),
                    dim_size, scale);
  return wrap_result(std::move(out));
}

// (nh, batch, lin, grad_output, scale): the number of objects is grad_output's first extent.
template <BackwardKernel Kernel, CopyOn Copier = CopyOn::calling_thread>
PyObject* points_backward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto lin = a.f32_array(2, 1);
  auto grad_output = a.f32_array(3, 3);
  const float scale = a.scale(4);
  const U64 dim_size = grad_output.extent(0);
  check_at_least("dim_size", dim_size, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier), lin.owned_copy(Copier),
                    grad_output.owned_copy(Copier), scale);
  return wrap_result(std::move(out));
}

// ---- graphs and meshes ----

PyObject* compute_ect_edges_forward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto edge_index = a.i64_array(2, 2);
  auto lin = a.f32_array(3, 1);
  const U64 dim_size = a.u64(4);
  const float scale = a.scale(5);
  check_at_least("dim_size", dim_size, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = ect_edges_forward(nh.owned_copy(), batch.owned_copy(), edge_index.owned_copy(),
                               lin.owned_copy(), dim_size, scale);
  return wrap_result(std::move(out));
}

PyObject* compute_ect_edges_backward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto edge_index = a.i64_array(2, 2);
  auto lin = a.f32_array(3, 1);
  auto grad_output = a.f32_array(4, 3);
  const float scale = a.scale(5);
  const U64 dim_size = grad_output.extent(0);
  check_at_least("dim_size", dim_size, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = ect_edges_backward(nh.owned_copy(), batch.owned_copy(), edge_index.owned_copy(),
                                lin.owned_copy(), grad_output.owned_copy(), scale);
  return wrap_result(std::move(out));
}

PyObject* compute_ect_faces_forward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto edge_index = a.i64_array(2, 2);
  auto face = a.i64_array(3, 2);
  auto lin = a.f32_array(4, 1);
  const U64 dim_size = a.u64(5);
  const float scale = a.scale(6);
  check_at_least("dim_size", dim_size, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = ect_faces_forward(nh.owned_copy(), batch.owned_copy(), edge_index.owned_copy(),
                               face.owned_copy(), lin.owned_copy(), dim_size, scale);
  return wrap_result(std::move(out));
}

PyObject* compute_ect_faces_backward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto edge_index = a.i64_array(2, 2);
  auto face = a.i64_array(3, 2);
  auto lin = a.f32_array(4, 1);
  auto grad_output = a.f32_array(5, 3);
  const float scale = a.scale(6);
  const U64 dim_size = grad_output.extent(0);
  check_at_least("dim_size", dim_size, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = ect_faces_backward(nh.owned_copy(), batch.owned_copy(), edge_index.owned_copy(),
                                face.owned_copy(), lin.owned_copy(), grad_output.owned_copy(),
                                scale);
  return wrap_result(std::move(out));
}

// ---- channels ----

using ChannelsForwardKernel = NdArray<float> (*)(const NdArray<float>&, const NdArray<I64>&,
                                                 const NdArray<I64>&, const NdArray<float>&, U64,
                                                 U64, float);

// (nh, batch, channels, lin, dim_size, max_channels, scale)
template <ChannelsForwardKernel Kernel, CopyOn Copier = CopyOn::calling_thread>
PyObject* channels_forward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto channels = a.i64_array(2, 1);
  auto lin = a.f32_array(3, 1);
  const U64 dim_size = a.u64(4), max_channels = a.u64(5);
  const float scale = a.scale(6);
  check_at_least("dim_size", dim_size, 1);
  check_at_least("dim_size", max_channels, 1);  // the same message names dim_size here too
  check_index_range(batch, "batch", dim_size);
  check_index_range(channels, "channels", max_channels);
  auto out = Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier), channels.owned_copy(Copier),
                    lin.owned_copy(Copier), dim_size, max_channels, scale);
  return wrap_result(std::move(out));
}

// (nh, batch, channels, lin, grad_output, scale): objects and channels are grad_output's first
// and fourth extents.
PyObject* compute_ect_channels_backward(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  auto channels = a.i64_array(2, 1);
  auto lin = a.f32_array(3, 1);
  auto grad_output = a.f32_array(4, 4);
  const float scale = a.scale(5);
  const U64 dim_size = grad_output.extent(0), max_channels = grad_output.extent(3);
  check_at_least("dim_size", std::min(dim_size, max_channels), 1);
  check_index_range(batch, "batch", dim_size);
  check_index_range(channels, "channels", max_channels);
  auto out = ect_channels_backward(nh.owned_copy(), batch.owned_copy(), channels.owned_copy(),
                                   lin.owned_copy(), grad_output.owned_copy(), scale);
  return wrap_result(std::move(out));
}

// ---- hard-threshold counts ----

using CountsKernel = NdArray<float> (*)(const NdArray<float>&, U64);
using BatchedCountsKernel = NdArray<float> (*)(const NdArray<float>&, const NdArray<I64>&, U64,
                                               U64);

// (nh, resolution)
template <CountsKernel Kernel, CopyOn Copier = CopyOn::calling_thread>
PyObject* counts(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  const U64 resolution = a.u64(1);
  check_at_least("resolution", resolution, 1);
  auto out = Kernel(nh.owned_copy(Copier), resolution);
  return wrap_result(std::move(out));
}

// (nh, batch, dim_size, resolution)
template <BatchedCountsKernel Kernel, CopyOn Copier = CopyOn::calling_thread>
PyObject* batched_counts(const Arguments& a) {
  auto nh = a.f32_array(0, 2);
  auto batch = a.i64_array(1, 1);
  const U64 dim_size = a.u64(2), resolution = a.u64(3);
  check_at_least("dim_size", dim_size, 1);
  check_at_least("resolution", resolution, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier), dim_size, resolution);
  return wrap_result(std::move(out));
}

// ---- the table ----

constexpr Signature kUniform = signature("generate_uniform_directions", {"num_thetas", "d", "seed"});
constexpr Signature k2d = signature("generate_2d_directions", {"num_thetas"});
constexpr Signature kMultiview = signature("generate_multiview_directions", {"num_thetas", "d"});
constexpr Signature kSphericalGrid =
    signature("generate_spherical_grid_directions", {"num_thetas", "num_phis"});
constexpr Signature kNormalize = signature("normalize_directions", {"v"});
constexpr Signature kPointsForward = signature(
    "compute_ect_points_forward", {"nh", "batch", "lin", "dim_size", "scale"}, 50.0f);
constexpr Signature kPointsBackward = signature(
    "compute_ect_points_backward", {"nh", "batch", "lin", "grad_output", "scale"}, 50.0f);
constexpr Signature kDerivativeForward = signature(
    "compute_ect_points_derivative_forward", {"nh", "batch", "lin", "dim_size", "scale"}, 100.0f);
constexpr Signature kDerivativeBackward =
    signature("compute_ect_points_derivative_backward",
              {"nh", "batch", "lin", "grad_output", "scale"}, 100.0f);
constexpr Signature kEdgesForward = signature(
    "compute_ect_edges_forward", {"nh", "batch", "edge_index", "lin", "dim_size", "scale"}, 50.0f);
constexpr Signature kEdgesBackward =
    signature("compute_ect_edges_backward",
              {"nh", "batch", "edge_index", "lin", "grad_output", "scale"}, 50.0f);
constexpr Signature kFacesForward =
    signature("compute_ect_faces_forward",
              {"nh", "batch", "edge_index", "face", "lin", "dim_size", "scale"}, 50.0f);
constexpr Signature kFacesBackward =
    signature("compute_ect_faces_backward",
              {"nh", "batch", "edge_index", "face", "lin", "grad_output", "scale"}, 50.0f);
constexpr Signature kChannelsForward =
    signature("compute_ect_channels_forward",
              {"nh", "batch", "channels", "lin", "dim_size", "max_channels", "scale"}, 500.0f);
constexpr Signature kChannelsBackward =
    signature("compute_ect_channels_backward",
              {"nh", "batch", "channels", "lin", "grad_output", "scale"}, 500.0f);
constexpr Signature kFastEct = signature("compute_fast_ect", {"nh", "resolution"});
constexpr Signature kFastEctBatched =
    signature("compute_fast_ect_batched", {"nh", "batch", "dim_size", "resolution"});
constexpr Signature kPointsForwardParallel = signature(
    "compute_ect_points_forward_parallel", {"nh", "batch", "lin", "dim_size", "scale"}, 50.0f);
constexpr Signature kPointsBackwardParallel =
    signature("compute_ect_points_backward_parallel",
              {"nh", "batch", "lin", "grad_output", "scale"}, 50.0f);
constexpr Signature kFastEctParallel = signature("compute_fast_ect_parallel", {"nh", "resolution"});
constexpr Signature kFastEctBatchedParallel =
    signature("compute_fast_ect_batched_parallel", {"nh", "batch", "dim_size", "resolution"});
constexpr Signature kChannelsForwardParallel =
    signature("compute_ect_channels_forward_parallel",
              {"nh", "batch", "channels", "lin", "dim_size", "max_channels", "scale"}, 500.0f);
constexpr Signature kHeightsBatchParallel =
    signature("compute_node_heights_batch_parallel", {"x", "v"});
constexpr Signature kEctBatchParallel = signature(
    "compute_ect_batch_parallel", {"x", "v", "radius", "resolution", "scale"}, 50.0f);
constexpr Signature kGenerateLin = signature("generate_lin", {"radius", "resolution"});
constexpr Signature kNodeHeights = signature("compute_node_heights", {"x", "v"});

struct Function {
  const Signature& sig;
  FastCallWithKeywords entry;
};

constexpr Function kFunctions[] = {
    {kUniform, entry<kUniform, generate_uniform_directions>},
    {k2d, entry<k2d, generate_2d_directions>},
    {kMultiview, entry<kMultiview, generate_multiview_directions>},
    {kSphericalGrid, entry<kSphericalGrid, generate_spherical_grid_directions>},
    {kNormalize, entry<kNormalize, normalize_directions_body>},
    {kPointsForward, entry<kPointsForward, points_forward<ect_points_forward>>},
    {kPointsBackward, entry<kPointsBackward, points_backward<ect_points_backward>>},
    {kDerivativeForward, entry<kDerivativeForward, points_forward<ect_points_derivative_forward>>},
    {kDerivativeBackward,
     entry<kDerivativeBackward, points_backward<ect_points_derivative_backward>>},
    {kEdgesForward, entry<kEdgesForward, compute_ect_edges_forward>},
    {kEdgesBackward, entry<kEdgesBackward, compute_ect_edges_backward>},
    {kFacesForward, entry<kFacesForward, compute_ect_faces_forward>},
    {kFacesBackward, entry<kFacesBackward, compute_ect_faces_backward>},
    {kChannelsForward, entry<kChannelsForward, channels_forward<ect_channels_forward>>},
    {kChannelsBackward, entry<kChannelsBackward, compute_ect_channels_backward>},
    {kFastEct, entry<kFastEct, counts<fast_ect>>},
    {kFastEctBatched, entry<kFastEctBatched, batched_counts<fast_ect_batched>>},
    {kPointsForwardParallel,
     entry<kPointsForwardParallel, points_forward<ect_points_forward_parallel, CopyOn::workers>>},
    {kPointsBackwardParallel,
     entry<kPointsBackwardParallel,
           points_backward<ect_points_backward_parallel, CopyOn::workers>>},
    {kFastEctParallel, entry<kFastEctParallel, counts<fast_ect_parallel, CopyOn::workers>>},
    {kFastEctBatchedParallel,
     entry<kFastEctBatchedParallel, batched_counts<fast_ect_batched_parallel, CopyOn::workers>>},
    {kChannelsForwardParallel,
     entry<kChannelsForwardParallel,
           channels_forward<ect_channels_forward_parallel, CopyOn::workers>>},
    {kHeightsBatchParallel, entry<kHeightsBatchParallel, compute_node_heights_batch_parallel>},
    {kEctBatchParallel, entry<kEctBatchParallel, compute_ect_batch_parallel>},
    {kGenerateLin, entry<kGenerateLin, generate_lin>},
    {kNodeHeights, entry<kNodeHeights, compute_node_heights>},
};
constexpr std::size_t kFunctionCount = std::size(kFunctions);

// "name(a, b, scale=50.0)\n--\n\n": the interpreter reads the text signature from it and leaves
// __doc__ as None.
std::string text_signature_doc(const Signature& sig) {
  std::string doc = std::string(sig.name) + "(";
  for (int p = 0; p < sig.n_params; ++p) {
    if (p > 0) doc += ", ";
    doc += sig.params[p];
    if (p >= sig.n_required) {
      char value[32];
      std::snprintf(value, sizeof value, "=%.1f", static_cast<double>(sig.scale_default));
      doc += value;
    }
  }
  return doc + ")\n--\n\n";
}

}  // namespace

std::span<PyMethodDef> function_table() {
  static std::array<std::string, kFunctionCount> docs;
  static std::array<PyMethodDef, kFunctionCount> table = [] {
    std::array<PyMethodDef, kFunctionCount> defs{};
    for (std::size_t f = 0; f < kFunctionCount; ++f) {
      docs[f] = text_signature_doc(kFunctions[f].sig);
      defs[f] = {kFunctions[f].sig.name, reinterpret_cast<PyCFunction>(
                                             reinterpret_cast<void (*)()>(kFunctions[f].entry)),
                 METH_FASTCALL | METH_KEYWORDS, docs[f].c_str()};
    }
    return defs;
  }();
  return table;
}

}  // namespace kelvano::py
