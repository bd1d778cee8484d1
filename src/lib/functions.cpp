// One thin body per Python function, each beside its signature: convert the arguments in
// parameter order, run the checks in their order, copy the arrays, call one kernel, wrap its
// result.
#include "lib/functions.h"

#include <algorithm>
#include <tuple>

#include "directions/generators.h"
#include "ect/channels.h"
#include "ect/counts.h"
#include "ect/derivative.h"
#include "ect/edges.h"
#include "ect/faces.h"
#include "ect/grid.h"
#include "ect/heights.h"
#include "ect/points.h"
#include "lib/function_table.h"
#include "lib/mesh_parameters.h"
#include "lib/result.h"
#include "parallel/parallel_kernels.h"

namespace kelvano::py {

namespace {

using U64 = std::uint64_t;

// ---- direction sets and the threshold grid ----

constexpr Signature kUniform = signature("generate_uniform_directions", {"num_thetas", "d", "seed"});
PyObject* generate_uniform_directions(const Arguments<kUniform>& a) {
  // The three counts are converted in parameter order, so when two are bad the error names the
  // earlier one.
  const U64 num_thetas = a.u64("num_thetas"_arg), d = a.u64("d"_arg), seed = a.u64("seed"_arg);
  return wrap_result(uniform_directions(num_thetas, d, seed));
}

constexpr Signature k2d = signature("generate_2d_directions", {"num_thetas"});
PyObject* generate_2d_directions(const Arguments<k2d>& a) {
  // The result of directions_2d goes straight to wrap_result; there is no check on num_thetas
  // here.
  return wrap_result(directions_2d(a.u64("num_thetas"_arg)));
}

constexpr Signature kMultiview = signature("generate_multiview_directions", {"num_thetas", "d"});
PyObject* generate_multiview_directions(const Arguments<kMultiview>& a) {
  const U64 num_thetas = a.u64("num_thetas"_arg), d = a.u64("d"_arg);
  return wrap_result(multiview_directions(num_thetas, d));
}

constexpr Signature kSphericalGrid =
    signature("generate_spherical_grid_directions", {"num_thetas", "num_phis"});
PyObject* generate_spherical_grid_directions(const Arguments<kSphericalGrid>& a) {
  const U64 num_thetas = a.u64("num_thetas"_arg), num_phis = a.u64("num_phis"_arg);
  return wrap_result(spherical_grid_directions(num_thetas, num_phis));
}

constexpr Signature kNormalize = signature("normalize_directions", {"v"});
// The _body suffix keeps this body apart from normalize_directions, the kernel it calls.
PyObject* normalize_directions_body(const Arguments<kNormalize>& a) {
  // v must be a 2-d float32 array; anything else raises a TypeError naming v.
  auto v = a.f32_array("v"_arg, 2);
  return wrap_result(normalize_directions(v.owned_copy()));
}

constexpr Signature kGenerateLin = signature("generate_lin", {"radius", "resolution"});
PyObject* generate_lin(const Arguments<kGenerateLin>& a) {
  const float radius = a.f32("radius"_arg);
  const U64 resolution = a.u64("resolution"_arg);
  // A resolution of 0 raises ValueError before any grid is built. A resolution of 1 passes here,
  // while compute_ect_batch_parallel requires at least 2.
  check_at_least("resolution", resolution, 1);
  return wrap_result(threshold_grid(radius, resolution));
}

// ---- heights ----

constexpr Parameters kHeightsParameters{"x", "v"};

constexpr Signature kNodeHeights = signature("compute_node_heights", kHeightsParameters);
PyObject* compute_node_heights(const Arguments<kNodeHeights>& a) {
  auto x = a.f32_array("x"_arg, 2);
  auto v = a.f32_array("v"_arg, 2);
  // The owned copies are temporaries of this full expression, so the views passed to node_heights
  // stay valid until wrap_result has run.
  return wrap_result(node_heights(x.owned_copy().view(), v.owned_copy().view()));
}

constexpr Signature kHeightsBatchParallel =
    signature("compute_node_heights_batch_parallel", kHeightsParameters);
PyObject* compute_node_heights_batch_parallel(const Arguments<kHeightsBatchParallel>& a) {
  auto x = a.f32_array("x"_arg, 3);
  auto v = a.f32_array("v"_arg, 2);
  // Unlike the sequential body, this one hands over the owned arrays themselves, copied on the
  // worker pool.
  return wrap_result(
      node_heights_batch_parallel(x.owned_copy(CopyOn::workers), v.owned_copy(CopyOn::workers)));
}

// With scale defaulted, the docstring reads "compute_ect_batch_parallel(x, v, radius, resolution,
// scale=50.0)".
constexpr Signature kEctBatchParallel = signature(
    "compute_ect_batch_parallel", {"x", "v", "radius", "resolution", "scale"}, {{"scale", 50.0f}});
PyObject* compute_ect_batch_parallel(const Arguments<kEctBatchParallel>& a) {
  auto x = a.f32_array("x"_arg, 3);
  auto v = a.f32_array("v"_arg, 2);
  const float radius = a.f32("radius"_arg);
  const U64 resolution = a.u64("resolution"_arg);
  const float scale = a.f32("scale"_arg);
  // Runs only after all five arguments have converted, so a bad scale is reported before a
  // too-small resolution.
  check_at_least("resolution", resolution, 2);
  return wrap_result(ect_batch_parallel(x.owned_copy(CopyOn::workers),
                                        v.owned_copy(CopyOn::workers), radius, resolution, scale));
}

// ---- smoothed transforms of points, graphs and meshes ----

// The simplices a signature names between `batch` and `lin`, converted in that order: none
// (points), edge_index (graphs), or edge_index and face (meshes).
template <const Signature& Sig>
auto simplices(const Arguments<Sig>& a) {
  // face is tested first because the mesh signatures name both edge_index and face. The tuple
  // order is the order in which the kernel receives them.
  if constexpr (Sig.has("face")) {
    return std::tuple{a.i64_array("edge_index"_arg, 2), a.i64_array("face"_arg, 2)};
  } else if constexpr (Sig.has("edge_index")) {
    return std::tuple{a.i64_array("edge_index"_arg, 2)};
  } else {
    // The empty tuple makes std::apply pass no simplex arrays, which gives the points kernels.
    return std::tuple{};
  }
}

// (nh, batch, [simplices,] lin, dim_size, scale)
template <auto Kernel, CopyOn Copier, const Signature& Sig>
PyObject* smoothed_forward(const Arguments<Sig>& a) {
  // Arrays are converted in parameter order, so a type error names the first bad parameter.
  auto nh = a.f32_array("nh"_arg, 2);
  auto batch = a.i64_array("batch"_arg, 1);
  // The simplex arrays are converted between batch and lin, matching their place in the signature.
  const auto simplex_arrays = simplices(a);
  auto lin = a.f32_array("lin"_arg, 1);
  const U64 dim_size = a.u64("dim_size"_arg);
  const float scale = a.f32("scale"_arg);
  check_at_least("dim_size", dim_size, 1);
  // With dim_size 3, a batch of [0, 2, 3] raises "batch[2]=3 is out of range [0, 3)". Only batch
  // is checked against dim_size.
  check_index_range(batch, "batch", dim_size);
  auto out = std::apply(
      [&](const auto&... simplex) {
        // Every array, the expanded simplex copies included, is copied by the same Copier, so a
        // parallel row copies all of them on the workers.
        return Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier),
                      simplex.owned_copy(Copier)..., lin.owned_copy(Copier), dim_size, scale);
      },
      simplex_arrays);
  return wrap_result(std::move(out));
}

// (nh, batch, [simplices,] lin, grad_output, scale): the number of objects is grad_output's
// first extent.
template <auto Kernel, CopyOn Copier, const Signature& Sig>
PyObject* smoothed_backward(const Arguments<Sig>& a) {
  auto nh = a.f32_array("nh"_arg, 2);
  auto batch = a.i64_array("batch"_arg, 1);
  const auto simplex_arrays = simplices(a);
  auto lin = a.f32_array("lin"_arg, 1);
  // grad_output must be a 3-d float32 array; its first extent is the object count.
  auto grad_output = a.f32_array("grad_output"_arg, 3);
  const float scale = a.f32("scale"_arg);
  // dim_size is not a parameter here. A grad_output of shape (4, a, b) gives 4, and a first extent
  // of 0 fails the check below with the dim_size message.
  const U64 dim_size = grad_output.extent(0);
  check_at_least("dim_size", dim_size, 1);
  check_index_range(batch, "batch", dim_size);
  auto out = std::apply(
      [&](const auto&... simplex) {
        // grad_output is copied last, after lin, in the order the kernel takes its arguments.
        return Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier),
                      simplex.owned_copy(Copier)..., lin.owned_copy(Copier),
                      grad_output.owned_copy(Copier), scale);
      },
      simplex_arrays);
  return wrap_result(std::move(out));
}

// The backward list drops dim_size for grad_output, whose first extent gives the object count.
constexpr Parameters kPointsForwardParameters{"nh", "batch", "lin", "dim_size", "scale"};
constexpr Parameters kPointsBackwardParameters{"nh", "batch", "lin", "grad_output", "scale"};

constexpr Signature kPointsForward =
    signature("compute_ect_points_forward", kPointsForwardParameters, {{"scale", 50.0f}});
constexpr Signature kPointsBackward =
    signature("compute_ect_points_backward", kPointsBackwardParameters, {{"scale", 50.0f}});
// The derivative pair defaults scale to 100.0, unlike the 50.0 of the other smoothed transforms.
constexpr Signature kDerivativeForward =
    signature("compute_ect_points_derivative_forward", kPointsForwardParameters, {{"scale", 100.0f}});
constexpr Signature kDerivativeBackward =
    signature("compute_ect_points_derivative_backward", kPointsBackwardParameters, {{"scale", 100.0f}});
constexpr Signature kPointsForwardParallel =
    signature("compute_ect_points_forward_parallel", kPointsForwardParameters, {{"scale", 50.0f}});
constexpr Signature kPointsBackwardParallel =
    signature("compute_ect_points_backward_parallel", kPointsBackwardParameters, {{"scale", 50.0f}});
constexpr Signature kEdgesForward =
    signature("compute_ect_edges_forward", kEdgesForwardParameters, {{"scale", 50.0f}});
constexpr Signature kEdgesBackward =
    signature("compute_ect_edges_backward", kEdgesBackwardParameters, {{"scale", 50.0f}});
constexpr Signature kFacesForward =
    signature("compute_ect_faces_forward", kFacesForwardParameters, {{"scale", 50.0f}});
constexpr Signature kFacesBackward =
    signature("compute_ect_faces_backward", kFacesBackwardParameters, {{"scale", 50.0f}});

// ---- channels ----

constexpr Parameters kChannelsForwardParameters{"nh",  "batch",        "channels", "lin",
                                                "dim_size", "max_channels", "scale"};

// (nh, batch, channels, lin, dim_size, max_channels, scale)
template <auto Kernel, CopyOn Copier, const Signature& Sig>
PyObject* channels_forward(const Arguments<Sig>& a) {
  auto nh = a.f32_array("nh"_arg, 2);
  auto batch = a.i64_array("batch"_arg, 1);
  auto channels = a.i64_array("channels"_arg, 1);
  auto lin = a.f32_array("lin"_arg, 1);
  // Both counts are converted before any check runs, so a type error outranks a range error.
  const U64 dim_size = a.u64("dim_size"_arg), max_channels = a.u64("max_channels"_arg);
  const float scale = a.f32("scale"_arg);
  check_at_least("dim_size", dim_size, 1);
  check_at_least("dim_size", max_channels, 1);  // the same message names dim_size here too
  check_index_range(batch, "batch", dim_size);
  // With max_channels 2, channels [0, 1, 2] raises "channels[2]=2 is out of range [0, 2)". This
  // runs after the batch check, so a bad batch is reported first.
  check_index_range(channels, "channels", max_channels);
  auto out = Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier), channels.owned_copy(Copier),
                    lin.owned_copy(Copier), dim_size, max_channels, scale);
  return wrap_result(std::move(out));
}

// Both channel-forward rows default scale to 500.0 and share one parameter list, so they are
// called the same way.
constexpr Signature kChannelsForward =
    signature("compute_ect_channels_forward", kChannelsForwardParameters, {{"scale", 500.0f}});
constexpr Signature kChannelsForwardParallel =
    signature("compute_ect_channels_forward_parallel", kChannelsForwardParameters, {{"scale", 500.0f}});

// Objects and channels are grad_output's first and fourth extents.
constexpr Signature kChannelsBackward =
    signature("compute_ect_channels_backward",
              {"nh", "batch", "channels", "lin", "grad_output", "scale"}, {{"scale", 500.0f}});
// Only a sequential body exists for the channel backward, and its copies are made on the calling
// thread.
PyObject* compute_ect_channels_backward(const Arguments<kChannelsBackward>& a) {
  auto nh = a.f32_array("nh"_arg, 2);
  auto batch = a.i64_array("batch"_arg, 1);
  auto channels = a.i64_array("channels"_arg, 1);
  auto lin = a.f32_array("lin"_arg, 1);
  auto grad_output = a.f32_array("grad_output"_arg, 4);
  const float scale = a.f32("scale"_arg);
  // For a grad_output of shape (5, a, b, 3), dim_size is 5 and max_channels is 3.
  const U64 dim_size = grad_output.extent(0), max_channels = grad_output.extent(3);
  // One check covers both extents: a zero in either makes the minimum 0 and raises "dim_size must
  // be >= 1".
  check_at_least("dim_size", std::min(dim_size, max_channels), 1);
  check_index_range(batch, "batch", dim_size);
  check_index_range(channels, "channels", max_channels);
  auto out = ect_channels_backward(nh.owned_copy(), batch.owned_copy(), channels.owned_copy(),
                                   lin.owned_copy(), grad_output.owned_copy(), scale);
  return wrap_result(std::move(out));
}

// ---- hard-threshold counts ----

// (nh, resolution)
template <auto Kernel, CopyOn Copier, const Signature& Sig>
PyObject* counts(const Arguments<Sig>& a) {
  auto nh = a.f32_array("nh"_arg, 2);
  const U64 resolution = a.u64("resolution"_arg);
  // resolution 0 is refused before nh is copied.
  check_at_least("resolution", resolution, 1);
  return wrap_result(Kernel(nh.owned_copy(Copier), resolution));
}

// (nh, batch, dim_size, resolution)
template <auto Kernel, CopyOn Copier, const Signature& Sig>
PyObject* batched_counts(const Arguments<Sig>& a) {
  auto nh = a.f32_array("nh"_arg, 2);
  auto batch = a.i64_array("batch"_arg, 1);
  const U64 dim_size = a.u64("dim_size"_arg), resolution = a.u64("resolution"_arg);
  check_at_least("dim_size", dim_size, 1);
  // The order of the checks fixes which error appears first: dim_size, then resolution, then the
  // batch entries.
  check_at_least("resolution", resolution, 1);
  check_index_range(batch, "batch", dim_size);
  // batch is range-checked above but copied here unchanged; the kernel receives dim_size and
  // resolution as given.
  auto out = Kernel(nh.owned_copy(Copier), batch.owned_copy(Copier), dim_size, resolution);
  return wrap_result(std::move(out));
}

constexpr Parameters kCountsParameters{"nh", "resolution"};
constexpr Parameters kBatchedCountsParameters{"nh", "batch", "dim_size", "resolution"};

// Each parallel signature uses the same parameter list as its sequential twin, so both are called
// with the same arguments.
constexpr Signature kFastEct = signature("compute_fast_ect", kCountsParameters);
constexpr Signature kFastEctParallel = signature("compute_fast_ect_parallel", kCountsParameters);
constexpr Signature kFastEctBatched =
    signature("compute_fast_ect_batched", kBatchedCountsParameters);
constexpr Signature kFastEctBatchedParallel =
    signature("compute_fast_ect_batched_parallel", kBatchedCountsParameters);

// ---- the table, in registration order ----

constexpr auto kSequential = CopyOn::calling_thread;
// Rows whose kernel is a parallel one take kWorkers; the rest copy on the calling thread.
constexpr auto kWorkers = CopyOn::workers;

// Row order here is the order in which method_table builds the definitions. Each row instantiates
// its body with its own signature, so a body reads only the arguments that signature names.
constexpr Function kFunctions[] = {
    function<kUniform, generate_uniform_directions>,
    function<k2d, generate_2d_directions>,
    function<kMultiview, generate_multiview_directions>,
    function<kSphericalGrid, generate_spherical_grid_directions>,
    function<kNormalize, normalize_directions_body>,
    function<kPointsForward, smoothed_forward<ect_points_forward, kSequential>>,
    function<kPointsBackward, smoothed_backward<ect_points_backward, kSequential>>,
    function<kDerivativeForward, smoothed_forward<ect_points_derivative_forward, kSequential>>,
    function<kDerivativeBackward, smoothed_backward<ect_points_derivative_backward, kSequential>>,
    function<kEdgesForward, smoothed_forward<ect_edges_forward, kSequential>>,
    function<kEdgesBackward, smoothed_backward<ect_edges_backward, kSequential>>,
    function<kFacesForward, smoothed_forward<ect_faces_forward, kSequential>>,
    function<kFacesBackward, smoothed_backward<ect_faces_backward, kSequential>>,
    function<kChannelsForward, channels_forward<ect_channels_forward, kSequential>>,
    function<kChannelsBackward, compute_ect_channels_backward>,
    function<kFastEct, counts<fast_ect, kSequential>>,
    function<kFastEctBatched, batched_counts<fast_ect_batched, kSequential>>,
    function<kPointsForwardParallel, smoothed_forward<ect_points_forward_parallel, kWorkers>>,
    function<kPointsBackwardParallel, smoothed_backward<ect_points_backward_parallel, kWorkers>>,
    function<kFastEctParallel, counts<fast_ect_parallel, kWorkers>>,
    function<kFastEctBatchedParallel, batched_counts<fast_ect_batched_parallel, kWorkers>>,
    function<kChannelsForwardParallel, channels_forward<ect_channels_forward_parallel, kWorkers>>,
    function<kHeightsBatchParallel, compute_node_heights_batch_parallel>,
    function<kEctBatchParallel, compute_ect_batch_parallel>,
    function<kGenerateLin, generate_lin>,
    function<kNodeHeights, compute_node_heights>,
};

}  // namespace

std::span<PyMethodDef> function_table() {
  // Built on the first call and held in a function-local static. C++ initializes it once, so every
  // later call returns the same span over definitions that are never freed.
  static const std::span<PyMethodDef> table = method_table(kFunctions);
  return table;
}

}  // namespace kelvano::py
