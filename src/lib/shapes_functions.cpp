// The functions of kelvano_shapes._native. Each body converts its arguments, makes its private
// copies, checks them (every caller's error is a TypeError or ValueError raised here), then runs
// its kernel with the interpreter lock released and wraps the result.
#include "lib/shapes_functions.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "ect/exact.h"
#include "lib/function_table.h"
#include "lib/mesh_parameters.h"
#include "lib/result.h"
#include "lib/shapes_checks.h"
#include "parallel/parallel_kernels.h"

namespace kelvano::py {

namespace {

using I64 = std::int64_t;
using U64 = std::uint64_t;

// Runs `kernel` (which touches no Python object) with the interpreter lock released; a signal
// whose handler raises (Ctrl-C) stops it at its next cancellation point.
template <class Kernel>
auto unlocked(Kernel&& kernel) {
  const LockReleased released;
  const CancelScope cancellable(signal_raised);
  return kernel();
}

// An optional index array's private copy, or an empty one of `rows` x 0 (no simplices) when the
// argument is None.
template <const Signature& Sig, ParamName Name>
NdArray<I64> simplices_or_none(const Arguments<Sig>& a, Param<Name> param, std::size_t rows) {
  if (!a.given(param)) return NdArray<I64>::zeros({rows, 0});
  return a.i64_array(param, 2).owned_copy();
}

[[noreturn, gnu::cold]] void raise_too_many_cells(std::size_t cells) {
  PyErr_Format(PyExc_ValueError,
               "the complex has %zu cells (vertices, edges and faces), more than int32 counts "
               "can hold (2147483647)",
               cells);
  throw ErrorSet{};
}

// ---- exact transforms ----

constexpr Parameters kExactParameters{"nh", "lin", "batch", "edge_index", "face", "dim_size"};

// (nh, lin, batch=None, edge_index=None, face=None, dim_size=None)
template <auto Kernel, const Signature& Sig>
PyObject* exact(const Arguments<Sig>& a) {
  const auto nh = a.f32_array("nh"_arg, 2).owned_copy();
  const auto lin = a.f32_array("lin"_arg, 1).owned_copy();
  const std::size_t n_nodes = nh.extent(0);
  const bool batch_given = a.given("batch"_arg);
  const auto batch =
      batch_given ? a.i64_array("batch"_arg, 1).owned_copy() : NdArray<I64>::zeros({n_nodes});
  const auto edge_index = simplices_or_none(a, "edge_index"_arg, 2);
  const auto face = simplices_or_none(a, "face"_arg, 3);
  const std::optional<U64> dim_size =
      a.given("dim_size"_arg) ? std::optional(a.u64("dim_size"_arg)) : std::nullopt;

  check_thresholds(lin);
  check_one_per_node(batch, n_nodes);
  if (dim_size) check_at_least("dim_size", *dim_size, 1);
  const U64 objects = dim_size ? *dim_size : batch_given ? count_objects(batch) : 1;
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

constexpr Signature exact_signature(const char* name) {
  return with_detailed_errors(signature(
      name, kExactParameters, {{"batch", kNone}, {"edge_index", kNone}, {"face", kNone}, {"dim_size", kNone}}));
}
constexpr Signature kExact = exact_signature("exact_ect");
constexpr Signature kExactParallel = exact_signature("exact_ect_parallel");

// ---- smoothed transforms of graphs and meshes on the pool ----

// The private copies of (nh, batch, edge_index[, face]) and lin, checked against each other: a
// batch entry per node in [0, objects) and vertex indices into nh. Graphs have no faces.
struct MeshArguments {
  NdArray<float> nh;
  NdArray<I64> batch, edge_index, face;
  NdArray<float> lin;

  template <const Signature& Sig>
  explicit MeshArguments(const Arguments<Sig>& a)
      : nh(a.f32_array("nh"_arg, 2).owned_copy(CopyOn::workers)),
        batch(a.i64_array("batch"_arg, 1).owned_copy(CopyOn::workers)),
        edge_index(a.i64_array("edge_index"_arg, 2).owned_copy(CopyOn::workers)),
        face(faces_of(a)),
        lin(a.f32_array("lin"_arg, 1).owned_copy()) {}

  void check(U64 objects) const {
    check_one_per_node(batch, nh.extent(0));
    check_objects(batch, objects);
    check_simplices(edge_index, "edge_index", 2, nh.extent(0));
    check_simplices(face, "face", 3, nh.extent(0));
  }

 private:
  template <const Signature& Sig>
  static NdArray<I64> faces_of(const Arguments<Sig>& a) {
    if constexpr (Sig.has("face")) {
      return a.i64_array("face"_arg, 2).owned_copy(CopyOn::workers);
    } else {
      return NdArray<I64>::zeros({3, 0});
    }
  }
};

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
template <auto Kernel, const Signature& Sig>
PyObject* mesh_forward(const Arguments<Sig>& a) {
  const MeshArguments m(a);
  const U64 dim_size = a.u64("dim_size"_arg);
  const float scale = a.f32("scale"_arg);
  check_at_least("dim_size", dim_size, 1);
  m.check(dim_size);
  check_result_size({dim_size, m.lin.extent(0), m.nh.extent(1)}, sizeof(float));
  auto out = unlocked([&] { return Kernel(m, dim_size, scale); });
  return wrap_result(std::move(out));
}

// (nh, batch, edge_index, [face,] lin, grad_output, scale): the objects are grad_output's first
// extent.
template <auto Kernel, const Signature& Sig>
PyObject* mesh_backward(const Arguments<Sig>& a) {
  const MeshArguments m(a);
  const auto grad_output = a.f32_array("grad_output"_arg, 3).owned_copy(CopyOn::workers);
  const float scale = a.f32("scale"_arg);
  check_upstream(grad_output, m.lin.extent(0), m.nh.extent(1));
  m.check(grad_output.extent(0));
  auto out = unlocked([&] { return Kernel(m, grad_output, scale); });
  return wrap_result(std::move(out));
}

constexpr Signature kEdgesForward = with_detailed_errors(
    signature("ect_edges_forward_parallel", kEdgesForwardParameters, {{"scale", 50.0f}}));
constexpr Signature kEdgesBackward = with_detailed_errors(
    signature("ect_edges_backward_parallel", kEdgesBackwardParameters, {{"scale", 50.0f}}));
constexpr Signature kFacesForward = with_detailed_errors(
    signature("ect_faces_forward_parallel", kFacesForwardParameters, {{"scale", 50.0f}}));
constexpr Signature kFacesBackward = with_detailed_errors(
    signature("ect_faces_backward_parallel", kFacesBackwardParameters, {{"scale", 50.0f}}));

// ---- the table, in registration order ----

constexpr Function kFunctions[] = {
    function<kExact, exact<exact_ect>>,
    function<kExactParallel, exact<exact_ect_parallel>>,
    function<kEdgesForward, mesh_forward<edges_forward>>,
    function<kEdgesBackward, mesh_backward<edges_backward>>,
    function<kFacesForward, mesh_forward<faces_forward>>,
    function<kFacesBackward, mesh_backward<faces_backward>>,
};

}  // namespace

std::span<PyMethodDef> shapes_function_table() {
  static const std::span<PyMethodDef> table = method_table(kFunctions);
  return table;
}

}  // namespace kelvano::py
