// The functions of kelvano_shapes._native. Each body converts its arguments, makes its private
// copies, checks them (every caller's error is a TypeError or ValueError raised here), then runs
// its kernel with the interpreter lock released and wraps the result.
#include "lib/shapes_functions.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ect/exact.h"
#include "lib/function_table.h"
#include "lib/result.h"
#include "lib/shapes_checks.h"
#include "parallel/parallel_kernels.h"

namespace kelvano::py {

namespace {

using I64 = std::int64_t;
using U64 = std::uint64_t;

// Runs `kernel` (which touches no Python object) with the interpreter lock released.
template <class Kernel>
auto unlocked(Kernel&& kernel) {
  const LockReleased released;
  return kernel();
}

// An optional index array's private copy, or an empty one of `rows` x 0 (no simplices) when the
// argument is None.
NdArray<I64> simplices_or_none(const Arguments& a, int slot, std::size_t rows) {
  if (!a.given(slot)) return NdArray<I64>::zeros({rows, 0});
  return a.i64_array(slot, 2).owned_copy();
}

[[noreturn, gnu::cold]] void raise_too_many_cells(std::size_t cells) {
  PyErr_Format(PyExc_ValueError,
               "the complex has %zu cells (vertices, edges and faces), more than int32 counts "
               "can hold (2147483647)",
               cells);
  throw ErrorSet{};
}

// ---- exact transforms ----

using ExactKernel = NdArray<std::int32_t> (*)(const Complex&, const NdArray<float>&, U64);

// (nh, lin, batch=None, edge_index=None, face=None, dim_size=None)
template <ExactKernel Kernel>
PyObject* exact(const Arguments& a) {
  const auto nh = a.f32_array(0, 2).owned_copy();
  const auto lin = a.f32_array(1, 1).owned_copy();
  const std::size_t n_nodes = nh.extent(0);
  const auto batch = a.given(2) ? a.i64_array(2, 1).owned_copy() : NdArray<I64>::zeros({n_nodes});
  const auto edge_index = simplices_or_none(a, 3, 2);
  const auto face = simplices_or_none(a, 4, 3);
  const std::optional<U64> dim_size = a.given(5) ? std::optional(a.u64(5)) : std::nullopt;

  check_thresholds(lin);
  check_one_per_node(batch, n_nodes);
  if (dim_size) check_at_least("dim_size", *dim_size, 1);
  const U64 objects = dim_size ? *dim_size : a.given(2) ? count_objects(batch) : 1;
  check_objects(batch, objects);
  check_simplices(edge_index, "edge_index", 2, n_nodes);
  check_simplices(face, "face", 3, n_nodes);
  const std::size_t cells = n_nodes + edge_index.extent(1) + face.extent(1);
  if (cells > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    raise_too_many_cells(cells);
  }
  check_result_size({objects, lin.extent(0), nh.extent(1)}, sizeof(std::int32_t));

  auto out = unlocked([&] { return Kernel(Complex{nh, batch, edge_index, face}, lin, objects); });
  return wrap_result(std::move(out));
}

// ---- smoothed transforms of graphs and meshes on the pool ----

// The private copies of (nh, batch, edge_index[, face]) and lin, checked against each other: a
// batch entry per node in [0, objects) and vertex indices into nh. `face_slot` < 0: no faces.
struct MeshArguments {
  NdArray<float> nh;
  NdArray<I64> batch, edge_index, face;
  NdArray<float> lin;

  MeshArguments(const Arguments& a, int face_slot, int lin_slot)
      : nh(a.f32_array(0, 2).owned_copy(CopyOn::workers)),
        batch(a.i64_array(1, 1).owned_copy(CopyOn::workers)),
        edge_index(a.i64_array(2, 2).owned_copy(CopyOn::workers)),
        face(face_slot < 0 ? NdArray<I64>::zeros({3, 0})
                           : a.i64_array(face_slot, 2).owned_copy(CopyOn::workers)),
        lin(a.f32_array(lin_slot, 1).owned_copy()) {}

  void check(U64 objects) const {
    check_one_per_node(batch, nh.extent(0));
    check_objects(batch, objects);
    check_simplices(edge_index, "edge_index", 2, nh.extent(0));
    check_simplices(face, "face", 3, nh.extent(0));
  }
};

using MeshForwardKernel = NdArray<float> (*)(const MeshArguments&, U64, float);
using MeshBackwardKernel = NdArray<float> (*)(const MeshArguments&, const NdArray<float>&, float);

NdArray<float> edges_forward(const MeshArguments& m, U64 dim_size, float scale) {
  return ect_edges_forward_parallel(m.nh, m.batch, m.edge_index, m.lin, dim_size, scale);
}
NdArray<float> faces_forward(const MeshArguments& m, U64 dim_size, float scale) {
  return ect_faces_forward_parallel(m.nh, m.batch, m.edge_index, m.face, m.lin, dim_size, scale);
}
NdArray<float> edges_backward(const MeshArguments& m, const NdArray<float>& grad_output,
                              float scale) {
  return ect_edges_backward_parallel(m.nh, m.batch, m.edge_index, m.lin, grad_output, scale);
}
NdArray<float> faces_backward(const MeshArguments& m, const NdArray<float>& grad_output,
                              float scale) {
  return ect_faces_backward_parallel(m.nh, m.batch, m.edge_index, m.face, m.lin, grad_output,
                                     scale);
}

// (nh, batch, edge_index, [face,] lin, dim_size, scale)
template <MeshForwardKernel Kernel, int FaceSlot>
PyObject* mesh_forward(const Arguments& a) {
  constexpr int kLin = FaceSlot < 0 ? 3 : 4;
  const MeshArguments m(a, FaceSlot, kLin);
  const U64 dim_size = a.u64(kLin + 1);
  const float scale = a.scale(kLin + 2);
  check_at_least("dim_size", dim_size, 1);
  m.check(dim_size);
  check_result_size({dim_size, m.lin.extent(0), m.nh.extent(1)}, sizeof(float));
  auto out = unlocked([&] { return Kernel(m, dim_size, scale); });
  return wrap_result(std::move(out));
}

// (nh, batch, edge_index, [face,] lin, grad_output, scale): the objects are grad_output's first
// extent.
template <MeshBackwardKernel Kernel, int FaceSlot>
PyObject* mesh_backward(const Arguments& a) {
  constexpr int kLin = FaceSlot < 0 ? 3 : 4;
  const MeshArguments m(a, FaceSlot, kLin);
  const auto grad_output = a.f32_array(kLin + 1, 3).owned_copy(CopyOn::workers);
  const float scale = a.scale(kLin + 2);
  check_upstream(grad_output, m.lin.extent(0), m.nh.extent(1));
  m.check(grad_output.extent(0));
  auto out = unlocked([&] { return Kernel(m, grad_output, scale); });
  return wrap_result(std::move(out));
}

// ---- the table ----

// Signatures whose errors name what was expected.
constexpr Signature shapes_signature(const char* name, std::initializer_list<const char*> params,
                                     float scale_default = 0.0f, int n_required = -1) {
  Signature sig = signature(name, params, scale_default, n_required);
  sig.detailed_errors = true;
  return sig;
}

constexpr Signature kExact = shapes_signature(
    "exact_ect", {"nh", "lin", "batch", "edge_index", "face", "dim_size"}, 0.0f, 2);
constexpr Signature kExactParallel = shapes_signature(
    "exact_ect_parallel", {"nh", "lin", "batch", "edge_index", "face", "dim_size"}, 0.0f, 2);

constexpr Signature kEdgesForward = shapes_signature(
    "ect_edges_forward_parallel", {"nh", "batch", "edge_index", "lin", "dim_size", "scale"}, 50.0f);
constexpr Signature kEdgesBackward =
    shapes_signature("ect_edges_backward_parallel",
                     {"nh", "batch", "edge_index", "lin", "grad_output", "scale"}, 50.0f);
constexpr Signature kFacesForward =
    shapes_signature("ect_faces_forward_parallel",
                     {"nh", "batch", "edge_index", "face", "lin", "dim_size", "scale"}, 50.0f);
constexpr Signature kFacesBackward =
    shapes_signature("ect_faces_backward_parallel",
                     {"nh", "batch", "edge_index", "face", "lin", "grad_output", "scale"}, 50.0f);

constexpr Function kFunctions[] = {
    {kExact, entry<kExact, exact<exact_ect>>},
    {kExactParallel, entry<kExactParallel, exact<exact_ect_parallel>>},
    {kEdgesForward, entry<kEdgesForward, mesh_forward<edges_forward, -1>>},
    {kEdgesBackward, entry<kEdgesBackward, mesh_backward<edges_backward, -1>>},
    {kFacesForward, entry<kFacesForward, mesh_forward<faces_forward, 3>>},
    {kFacesBackward, entry<kFacesBackward, mesh_backward<faces_backward, 3>>},
};

}  // namespace

std::span<PyMethodDef> shapes_function_table() {
  static const std::span<PyMethodDef> table = method_table(kFunctions);
  return table;
}

}  // namespace kelvano::py
