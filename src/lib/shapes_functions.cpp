// The functions of kelvano_shapes._native. Each body converts its arguments, makes its private
// copies, checks them (every caller's error is a TypeError or ValueError raised here), then runs
// its kernel with the interpreter lock released and wraps the result.
#include "lib/shapes_functions.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "ect/cubical.h"
#include "ect/complex_smooth.h"
#include "ect/cubical_smooth.h"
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
  // The lock is released before the cancellation scope opens, and locals are destroyed in reverse
  // order, so the scope closes before the lock is taken back. The kernel's result is returned by
  // value, so it must not hold any Python object.
  const LockReleased released;
  const CancelScope cancellable(signal_raised);
  return kernel();
}

// An optional index array's private copy, or an empty one of `rows` x 0 (no simplices) when the
// argument is None.
template <const Signature& Sig, ParamName Name>
NdArray<I64> simplices_or_none(const Arguments<Sig>& a, Param<Name> param, std::size_t rows) {
  // Gives `rows` x 0, so check_simplices still finds the expected row count and the cell totals
  // gain nothing. For example, edge_index=None becomes a 2 x 0 array.
  if (!a.given(param)) return NdArray<I64>::zeros({rows, 0});
  return a.i64_array(param, 2).owned_copy();
}

// Sets the ValueError first and then throws ErrorSet, so the C++ stack unwinds with the Python
// error already in place. Callers never return normally from here.
[[noreturn, gnu::cold]] void raise_too_many_cells(std::size_t cells, const char* kinds) {
  PyErr_Format(PyExc_ValueError, "the complex has %zu cells (%s), more than int32 counts can hold (2147483647)",
               cells, kinds);
  throw ErrorSet{};
}

// Same pattern as raise_too_many_cells: the ValueError is set, then ErrorSet is thrown.
[[noreturn, gnu::cold]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw ErrorSet{};
}

// ---- exact transforms ----

constexpr Parameters kExactParameters{"nh", "lin", "batch", "edge_index", "face", "dim_size"};

// (nh, lin, batch=None, edge_index=None, face=None, dim_size=None)
template <auto Kernel, const Signature& Sig>
PyObject* exact(const Arguments<Sig>& a) {
  // Only private copies are read from here on, so the checks and the kernel see the same values.
  const auto nh = a.f32_array("nh"_arg, 2).owned_copy();
  const auto lin = a.f32_array("lin"_arg, 1).owned_copy();
  // The rows of nh are the vertices. Batch, edge_index and face are all checked against this
  // count.
  const std::size_t n_nodes = nh.extent(0);
  const bool batch_given = a.given("batch"_arg);
  // Without batch, every node is put in object 0 by a zero array of n_nodes entries.
  const auto batch =
      batch_given ? a.i64_array("batch"_arg, 1).owned_copy() : NdArray<I64>::zeros({n_nodes});
  const auto edge_index = simplices_or_none(a, "edge_index"_arg, 2);
  const auto face = simplices_or_none(a, "face"_arg, 3);
  // Stays empty when dim_size is None. The object count is then derived from batch below.
  const std::optional<U64> dim_size =
      a.given("dim_size"_arg) ? std::optional(a.u64("dim_size"_arg)) : std::nullopt;

  // Every check runs before the kernel, so a bad argument raises here and never reaches the
  // unlocked call.
  check_thresholds(lin);
  check_one_per_node(batch, n_nodes);
  if (dim_size) check_at_least("dim_size", *dim_size, 1);
  // The object count is dim_size when given, else one more than batch's largest entry, else 1 with
  // no batch. For example, batch [0, 0, 2] gives 3 objects, and object 1 has no nodes. An
  // explicitly given empty batch gives 0 objects.
  const U64 objects = dim_size ? *dim_size : batch_given ? count_objects(batch) : 1;
  // Needs objects from the line above. With dim_size=2 and batch [0, 0, 2], the entry 2 falls
  // outside [0, 2) and is refused.
  check_objects(batch, objects);
  check_simplices(edge_index, "edge_index", 2, n_nodes);
  check_simplices(face, "face", 3, n_nodes);
  // Vertices plus edge columns plus face columns. For example, 4 nodes, 5 edges and 2 faces give
  // 11 cells, which must stay within int32's maximum.
  const std::size_t cells = n_nodes + edge_index.extent(1) + face.extent(1);
  if (cells > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    raise_too_many_cells(cells, "vertices, edges and faces");
  }
  // The result is objects x thresholds x columns of nh int32 counts, checked before any allocation
  // happens.
  check_result_size({objects, lin.extent(0), nh.extent(1)}, sizeof(std::int32_t));

  // The lambda captures by reference. Complex is built from views of the private copies, which
  // outlive the unlocked call.
  auto out = unlocked([&] { return Kernel(Complex{nh, batch, edge_index, face}, lin, objects); });
  return wrap_result(std::move(out));
}

// Both exact functions share this signature shape, with every argument after lin defaulting to
// None. They differ only in their registered name and kernel.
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
  // Fields are declared in the order the constructor initialises them. Every array except lin is
  // copied with CopyOn::workers.
  NdArray<float> nh;
  NdArray<I64> batch, edge_index, face;
  NdArray<float> lin;

  // Only copies the arguments. check must still be called with the object count before any kernel
  // uses these arrays.
  template <const Signature& Sig>
  explicit MeshArguments(const Arguments<Sig>& a)
      : nh(a.f32_array("nh"_arg, 2).owned_copy(CopyOn::workers)),
        batch(a.i64_array("batch"_arg, 1).owned_copy(CopyOn::workers)),
        edge_index(a.i64_array("edge_index"_arg, 2).owned_copy(CopyOn::workers)),
        face(faces_of(a)),
        lin(a.f32_array("lin"_arg, 1).owned_copy()) {}

  // Assumes the caller has already refused a zero dim_size. Only index ranges and per-node counts
  // are tested here.
  void check(U64 objects) const {
    check_one_per_node(batch, nh.extent(0));
    check_objects(batch, objects);
    check_simplices(edge_index, "edge_index", 2, nh.extent(0));
    check_simplices(face, "face", 3, nh.extent(0));
  }

 private:
  // Chosen at compile time. A signature without "face" (the edge functions) gets a 3 x 0 array, so
  // check_simplices passes with no faces.
  template <const Signature& Sig>
  static NdArray<I64> faces_of(const Arguments<Sig>& a) {
    if constexpr (Sig.has("face")) {
      return a.i64_array("face"_arg, 2).owned_copy(CopyOn::workers);
    } else {
      return NdArray<I64>::zeros({3, 0});
    }
  }
};

// These four adapters give the edge and face kernels one call shape each. That way, mesh_forward
// and mesh_backward can take either as a template argument. The edge adapters never pass m.face.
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
  // Copies happen here; nothing is checked until the lines below.
  const MeshArguments m(a);
  const U64 dim_size = a.u64("dim_size"_arg);
  const float scale = a.f32("scale"_arg);
  // Must come before m.check, because check_objects uses dim_size as the upper bound for batch
  // entries.
  check_at_least("dim_size", dim_size, 1);
  m.check(dim_size);
  // The result is dim_size x thresholds x columns of nh floats.
  check_result_size({dim_size, m.lin.extent(0), m.nh.extent(1)}, sizeof(float));
  auto out = unlocked([&] { return Kernel(m, dim_size, scale); });
  return wrap_result(std::move(out));
}

// (nh, batch, edge_index, [face,] lin, grad_output, scale): the objects are grad_output's first
// extent.
template <auto Kernel, const Signature& Sig>
PyObject* mesh_backward(const Arguments<Sig>& a) {
  // There is no dim_size argument. The object count comes from grad_output instead.
  const MeshArguments m(a);
  const auto grad_output = a.f32_array("grad_output"_arg, 3).owned_copy(CopyOn::workers);
  const float scale = a.f32("scale"_arg);
  // Runs before m.check so that grad_output's first extent is known to be a valid object count (at
  // least one) before batch is tested against it.
  check_upstream(grad_output, m.lin.extent(0), m.nh.extent(1));
  m.check(grad_output.extent(0));
  auto out = unlocked([&] { return Kernel(m, grad_output, scale); });
  return wrap_result(std::move(out));
}

// All four mesh signatures default scale to 50.0f; every other argument is required.
constexpr Signature kEdgesForward = with_detailed_errors(
    signature("ect_edges_forward_parallel", kEdgesForwardParameters, {{"scale", 50.0f}}));
constexpr Signature kEdgesBackward = with_detailed_errors(
    signature("ect_edges_backward_parallel", kEdgesBackwardParameters, {{"scale", 50.0f}}));
constexpr Signature kFacesForward = with_detailed_errors(
    signature("ect_faces_forward_parallel", kFacesForwardParameters, {{"scale", 50.0f}}));
constexpr Signature kFacesBackward = with_detailed_errors(
    signature("ect_faces_backward_parallel", kFacesBackwardParameters, {{"scale", 50.0f}}));

// ---- complexes given by their cells (the native part of kelvano_shapes.complex_ect) ----

constexpr Parameters kComplexParameters{"nh", "lin", "batch", "dim_size", "edges", "faces", "solids",
                                        "weighted", "vertex_weights", "edge_weights", "face_weights", "solid_weights"};

// The rows a cell of each dimension may have, as the message says them.
struct CellRows {
  // fewer and more are the two accepted row counts for a dimension (equal for edges); text is how
  // the error message names them.
  std::size_t fewer, more;
  const char* text;
};
// Indexed by dimension minus 1: edges need exactly 2 rows, dimension 2 needs 3 or 4, and dimension
// 3 needs 4 or 8.
constexpr CellRows kCellRows[] = {{2, 2, "2 rows"}, {3, 4, "3 or 4 rows"}, {4, 8, "4 or 8 rows"}};

// The private copies of a complex's arguments (nh, lin, batch, the cells of dimensions 1 to 3 and
// the weights of dimensions 0 to 3; an empty array for no cells of a dimension and None for
// weights of 1) and their checks against each other.
struct ComplexArguments {
  // nh is declared before batch, so it is initialised first. The default batch below relies on
  // nh.extent(0) already being set.
  NdArray<float> nh, lin;
  NdArray<I64> batch;
  // Recorded separately because a defaulted zero batch can't be told apart from a given one when
  // counting objects.
  bool batch_given;
  // cells[d - 1] holds the cells of dimension d. A dimension given as None is a rows x 0 array.
  NdArray<I64> cells[3];
  // weights[d] is for dimension d from 0 to 3, and stays empty when that weight argument is None.
  std::optional<NdArray<double>> weights[4];

  template <const Signature& Sig>
  explicit ComplexArguments(const Arguments<Sig>& a)
      : nh(a.f32_array("nh"_arg, 2).owned_copy()),
        lin(a.f32_array("lin"_arg, 1).owned_copy()),
        batch(a.given("batch"_arg) ? a.i64_array("batch"_arg, 1).owned_copy() : NdArray<I64>::zeros({nh.extent(0)})),
        batch_given(a.given("batch"_arg)),
        cells{simplices_or_none(a, "edges"_arg, 2), simplices_or_none(a, "faces"_arg, 3),
              simplices_or_none(a, "solids"_arg, 4)} {
    // Copies a given weight argument as a one-dimensional float64 array into its dimension's slot
    // and leaves other slots empty.
    const auto weight = [&](auto param, int dim) {
      if (a.given(param)) weights[dim].emplace(a.f64_array(param, 1).owned_copy());
    };
    weight("vertex_weights"_arg, 0);
    weight("edge_weights"_arg, 1);
    weight("face_weights"_arg, 2);
    weight("solid_weights"_arg, 3);
  }

  // batch one per vertex, in [0, objects) for objects dim_size when given (at least 1), else one more
  // than its largest entry (1 without batch); cells of the rows of their dimension indexing nh.
  // Returns the number of objects and of cells (of every dimension, vertices included).
  std::pair<U64, std::size_t> check_cells(std::optional<U64> dim_size) const {
    // Uses the same object rule as exact: dim_size, else largest batch entry plus one, else 1.
    const std::size_t n_nodes = nh.extent(0);
    check_one_per_node(batch, n_nodes);
    if (dim_size) check_at_least("dim_size", *dim_size, 1);
    const U64 objects = dim_size ? *dim_size : batch_given ? count_objects(batch) : 1;
    check_objects(batch, objects);
    std::size_t n_cells = n_nodes;
    for (int d = 1; d <= 3; ++d) {
      const NdArray<I64>& family = cells[d - 1];
      const std::string name = "cells[" + std::to_string(d) + "]";
      const CellRows& rows = kCellRows[d - 1];
      // A family with no columns skips the row test, so a None default or an empty array of any
      // row count passes. For example, faces of 5 rows and 2 columns raises "cells[2] must have 3
      // or 4 rows (one per vertex), not 5".
      if (family.extent(1) > 0 && family.extent(0) != rows.fewer && family.extent(0) != rows.more) {
        raise_value_error(name + " must have " + rows.text + " (one per vertex), not " + std::to_string(family.extent(0)));
      }
      // Passes the family's own row count, so only the index range against nh is tested here; the
      // row count was checked just above.
      check_simplices(family, name.c_str(), family.extent(0), n_nodes);
      // Counts the columns of each family on top of the vertices. For example, 4 vertices, 5
      // edges, 2 faces and no solids give 11.
      n_cells += family.extent(1);
    }
    return {objects, n_cells};
  }

  // The weights given are one per vertex or cell of their dimension.
  void check_weights() const {
    for (int d = 0; d <= 3; ++d) {
      // Vertex weights are matched against nh's rows, and cell weights against their family's
      // columns. For example, 5 edges with 4 edge weights raise "weights[1] must have one entry
      // per cell of cells[1] (5), not 4".
      const std::size_t expected = d == 0 ? nh.extent(0) : cells[d - 1].extent(1);
      if (weights[d] && weights[d]->extent(0) != expected) {
        raise_value_error("weights[" + std::to_string(d) + "] must have one entry per " +
                          (d == 0 ? std::string("row of nh") : "cell of cells[" + std::to_string(d) + "]") + " (" +
                          std::to_string(expected) + "), not " + std::to_string(weights[d]->extent(0)));
      }
    }
  }

  // The kernels' view of the complex: the families that have cells, in order of dimension.
  CellComplex complex() const {
    // Holds pointers into this object's members, so the ComplexArguments must outlive the returned
    // CellComplex and every kernel call using it.
    CellComplex complex{nh, batch, {}, weights[0] ? &*weights[0] : nullptr};
    for (int d = 1; d <= 3; ++d) {
      // Families are pushed only when they have cells, and each records its dimension. That makes
      // a family's index differ from its dimension whenever a lower dimension is empty;
      // complex_backward maps them back.
      if (cells[d - 1].extent(1) > 0) complex.families.push_back({&cells[d - 1], d, weights[d] ? &*weights[d] : nullptr});
    }
    return complex;
  }
};

template <const Signature& Sig>
std::optional<U64> dim_size_of(const Arguments<Sig>& a) {
  // Empty when dim_size is None; check_cells then derives the object count from batch.
  return a.given("dim_size"_arg) ? std::optional(a.u64("dim_size"_arg)) : std::nullopt;
}

// (nh, lin, batch, dim_size, edges, faces, solids, weighted, vertex_weights, edge_weights,
// face_weights, solid_weights)
template <bool Parallel, const Signature& Sig>
PyObject* complex_cells(const Arguments<Sig>& a) {
  const ComplexArguments c(a);
  // Weighted only when the argument is given and nonzero; None means counts.
  const bool weighted = a.given("weighted"_arg) && a.u64("weighted"_arg) != 0;
  check_thresholds(c.lin);
  const auto [objects, n_cells] = c.check_cells(dim_size_of(a));
  // The int32 cell limit applies only to unweighted calls, whose result and accumulator are int32.
  // Weighted sums use double.
  if (!weighted && n_cells > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    raise_too_many_cells(n_cells, "of every dimension");
  }
  c.check_weights();
  // The element size follows the result type: 8 bytes for weighted double sums, 4 for int32
  // counts.
  check_result_size({objects, c.lin.extent(0), c.nh.extent(1)}, weighted ? sizeof(double) : sizeof(std::int32_t));

  const CellComplex complex = c.complex();
  // A templated lambda, so the accumulator type is picked once at the call below. Parallel is a
  // template constant, but both branches of the ternary are still instantiated.
  const auto run = [&]<class Acc>() {
    return unlocked([&] {
      return Parallel ? complex_ect_parallel<Acc>(complex, c.lin, objects) : complex_ect<Acc>(complex, c.lin, objects);
    });
  };
  // Weighted calls accumulate and return double; the rest return int32 counts.
  if (weighted) return wrap_result(run.template operator()<double>());
  return wrap_result(run.template operator()<std::int32_t>());
}

// Every argument after lin defaults to None.
constexpr Signature complex_signature(const char* name) {
  return with_detailed_errors(signature(name, kComplexParameters,
                                        {{"batch", kNone}, {"dim_size", kNone}, {"edges", kNone}, {"faces", kNone},
                                         {"solids", kNone}, {"weighted", kNone}, {"vertex_weights", kNone},
                                         {"edge_weights", kNone}, {"face_weights", kNone}, {"solid_weights", kNone}}));
}
constexpr Signature kComplex = complex_signature("_complex_ect");
constexpr Signature kComplexParallel = complex_signature("_complex_ect_parallel");

// ---- images and volumes (the native parts of kelvano_shapes.cubical_ect and image_ecc) ----

// (images, v, lin, construction, weighted, float32): construction 0 "top", 1 "vertex"; float32 1
// for the counts or sums rounded to float32 (the vectorizer's features), 0 for int32 or float64.
template <bool Parallel, const Signature& Sig>
PyObject* cubical(const Arguments<Sig>& a) {
  // Only the image shape is read before the checks; the pixel copy waits until they pass.
  const PixelArrayArg images = a.pixel_array("images"_arg);
  const auto v = a.f32_array("v"_arg, 2).owned_copy();
  const auto lin = a.f32_array("lin"_arg, 1).owned_copy();
  // Code 0 is "top" and 1 is "vertex"; other codes are refused by construction_of.
  const Construction construction = construction_of(a.u64("construction"_arg));
  const bool weighted = a.u64("weighted"_arg) != 0, as_float32 = a.u64("float32"_arg) != 0;
  // The image extents exclude the batch axis, so v must have one row per image axis.
  const std::vector<U64> shape = image_shape(images);
  check_directions(v, shape.size());
  check_thresholds(lin);
  // Only unweighted calls count cells in int32, so only they need the grid to fit.
  if (!weighted) check_cells_fit(shape, construction);
  // With float32 the element is always 4 bytes. Otherwise it is 8 bytes for weighted double
  // results and 4 for int32 counts.
  const std::size_t element = as_float32 ? sizeof(float) : weighted ? sizeof(double) : sizeof(std::int32_t);
  // The result is images x thresholds x columns of v.
  check_result_size({images.extent(0), lin.extent(0), v.extent(1)}, element);
  // Copied only after the size checks pass, so a refused call never copies the pixels. Parallel
  // calls make the copy on the workers.
  const Pixels pixels = images.owned_copy(Parallel ? CopyOn::workers : CopyOn::calling_thread);
  // Only weighted sums require finite pixels.
  if (weighted) check_pixels(pixels, PixelRule::finite);
  const auto run = [&]<class Acc, class Out>() {
    return wrap_result(unlocked([&] {
      return Parallel ? cubical_ect_parallel<Acc, Out>(pixels, v, lin, construction)
                      : cubical_ect<Acc, Out>(pixels, v, lin, construction);
    }));
  };
  // There are four (accumulator, output) pairs: weighted uses double accumulators and emits float
  // or double; unweighted uses int32 accumulators and emits float or int32.
  if (weighted) return as_float32 ? run.template operator()<double, float>() : run.template operator()<double, double>();
  return as_float32 ? run.template operator()<std::int32_t, float>() : run.template operator()<std::int32_t, std::int32_t>();
}

// None of the cubical arguments has a default.
constexpr Parameters kCubicalParameters{"images", "v", "lin", "construction", "weighted", "float32"};
constexpr Signature kCubical = with_detailed_errors(signature("_cubical_ect", kCubicalParameters));
constexpr Signature kCubicalParallel = with_detailed_errors(signature("_cubical_ect_parallel", kCubicalParameters));

// (images, lin, construction)
template <bool Parallel, const Signature& Sig>
PyObject* intensity_curve(const Arguments<Sig>& a) {
  // This is the intensity curve: there are no directions, so the result has no direction axis.
  const PixelArrayArg images = a.pixel_array("images"_arg);
  const auto lin = a.f32_array("lin"_arg, 1).owned_copy();
  const Construction construction = construction_of(a.u64("construction"_arg));
  const std::vector<U64> shape = image_shape(images);
  check_thresholds(lin);
  // Unlike cubical, this check runs unconditionally, since the result is always int32 counts.
  check_cells_fit(shape, construction);
  // The result is images x thresholds int32 values.
  check_result_size({images.extent(0), lin.extent(0)}, sizeof(std::int32_t));
  const Pixels pixels = images.owned_copy(Parallel ? CopyOn::workers : CopyOn::calling_thread);
  // Runs after the copy and uses the intensity rule rather than the finite one.
  check_pixels(pixels, PixelRule::not_nan);
  return wrap_result(unlocked([&] {
    return Parallel ? image_ecc_parallel(pixels, lin, construction) : image_ecc(pixels, lin, construction);
  }));
}

constexpr Parameters kEccParameters{"images", "lin", "construction"};
constexpr Signature kEcc = with_detailed_errors(signature("_image_ecc", kEccParameters));
constexpr Signature kEccParallel = with_detailed_errors(signature("_image_ecc_parallel", kEccParameters));

// (shape, construction): shape an int64 array of 2 or 3 extents, each >= 1.
template <const Signature& Sig>
PyObject* coordinates(const Arguments<Sig>& a) {
  // The extents arrive as an int64 array, checked one by one.
  const auto shape_array = a.i64_array("shape"_arg, 1).owned_copy();
  const Construction construction = construction_of(a.u64("construction"_arg));
  std::vector<U64> shape;
  for (std::size_t k = 0; k < shape_array.extent(0); ++k) {
    // Refused before the extent count is tested. For example, [0, 5] raises the extent error, not
    // the count error.
    if (shape_array(k) < 1) raise_value_error("shape must have extents of at least 1");
    shape.push_back(static_cast<U64>(shape_array(k)));
  }
  // Only 2 or 3 extents are accepted.
  if (shape.size() != 2 && shape.size() != 3) raise_value_error("shape must have 2 or 3 extents");
  // The result is vertex count x number of axes floats, with the vertex count depending on the
  // construction.
  check_result_size({cubical_vertex_count({shape.data(), shape.size()}, construction), shape.size()}, sizeof(float));
  return wrap_result(unlocked([&] { return cubical_coordinates({shape.data(), shape.size()}, construction); }));
}

constexpr Signature kCoordinates =
    with_detailed_errors(signature("_cubical_coordinates", Parameters{"shape", "construction"}));

// ---- smoothed transforms of complexes, images and volumes, and their gradients ----

constexpr Parameters kSmoothComplexParameters{"nh", "lin", "scale", "batch", "dim_size", "edges", "faces", "solids",
                                              "vertex_weights", "edge_weights", "face_weights", "solid_weights"};
// Unlike the forward parameters, there is no dim_size here; the object count comes from
// grad_output.
constexpr Parameters kSmoothComplexBackwardParameters{"nh", "lin", "grad_output", "scale", "batch", "edges", "faces",
                                                      "solids", "vertex_weights", "edge_weights", "face_weights",
                                                      "solid_weights"};

// (nh, lin, scale, batch, dim_size, edges, faces, solids, vertex_weights, edge_weights,
// face_weights, solid_weights): the cells and weights as complex_cells takes them.
template <bool Parallel, const Signature& Sig>
PyObject* complex_forward(const Arguments<Sig>& a) {
  // The cells and weights are copied and checked just as in complex_cells.
  const ComplexArguments c(a);
  const float scale = a.f32("scale"_arg);
  // Only the object count is needed. The result is float, so no int32 cell limit applies.
  const U64 objects = c.check_cells(dim_size_of(a)).first;
  c.check_weights();
  // The result is objects x thresholds x columns of nh floats.
  check_result_size({objects, c.lin.extent(0), c.nh.extent(1)}, sizeof(float));
  const CellComplex complex = c.complex();
  return wrap_result(unlocked([&] {
    return Parallel ? complex_ect_smooth_parallel(complex, c.lin, objects, scale)
                    : complex_ect_smooth(complex, c.lin, objects, scale);
  }));
}

// (nh, lin, grad_output, scale, batch, edges, faces, solids, vertex_weights, ...): the objects are
// grad_output's first extent. Returns (grad_nh, and the weight gradients of dimensions 0 to 3, of
// no entries for a dimension without cells).
template <bool Parallel, const Signature& Sig>
PyObject* complex_backward(const Arguments<Sig>& a) {
  const ComplexArguments c(a);
  // Copied without a CopyOn argument, unlike the mesh gradient.
  const auto grad_output = a.f32_array("grad_output"_arg, 3).owned_copy();
  const float scale = a.f32("scale"_arg);
  // Runs before check_cells, which takes grad_output's first extent as the object count.
  check_upstream(grad_output, c.lin.extent(0), c.nh.extent(1));
  c.check_cells(grad_output.extent(0));
  c.check_weights();
  const CellComplex complex = c.complex();
  ComplexGradients g = unlocked([&] {
    return Parallel ? complex_ect_smooth_backward_parallel(complex, c.lin, grad_output, scale)
                    : complex_ect_smooth_backward(complex, c.lin, grad_output, scale);
  });
  // Dimensions without cells keep these zero-length arrays in the result.
  NdArray<double> by_dimension[3] = {NdArray<double>::zeros({0}), NdArray<double>::zeros({0}), NdArray<double>::zeros({0})};
  for (std::size_t f = 0; f < complex.families.size(); ++f) {
    // Maps a family index back to its dimension. For example, with edges and solids but no faces
    // the families are [1, 3], so family_weights[1] goes to by_dimension[2] and by_dimension[1]
    // stays empty.
    by_dimension[complex.families[f].dim - 1] = std::move(g.family_weights[f]);
  }
  // The result is a five-item tuple: grad_nh, then the weight gradients of dimensions 0 to 3.
  return wrap_results(std::move(g.nh), std::move(g.vertex_weights), std::move(by_dimension[0]),
                      std::move(by_dimension[1]), std::move(by_dimension[2]));
}

// The forward and backward variants differ only in dim_size, which just the forward parameters
// carry.
constexpr Signature kComplexForward = with_detailed_errors(signature(
    "_complex_ect_forward", kSmoothComplexParameters,
    {{"batch", kNone}, {"dim_size", kNone}, {"edges", kNone}, {"faces", kNone}, {"solids", kNone},
     {"vertex_weights", kNone}, {"edge_weights", kNone}, {"face_weights", kNone}, {"solid_weights", kNone}}));
constexpr Signature kComplexForwardParallel = with_detailed_errors(signature(
    "_complex_ect_forward_parallel", kSmoothComplexParameters,
    {{"batch", kNone}, {"dim_size", kNone}, {"edges", kNone}, {"faces", kNone}, {"solids", kNone},
     {"vertex_weights", kNone}, {"edge_weights", kNone}, {"face_weights", kNone}, {"solid_weights", kNone}}));
constexpr Signature kComplexBackward = with_detailed_errors(signature(
    "_complex_ect_backward", kSmoothComplexBackwardParameters,
    {{"batch", kNone}, {"edges", kNone}, {"faces", kNone}, {"solids", kNone}, {"vertex_weights", kNone},
     {"edge_weights", kNone}, {"face_weights", kNone}, {"solid_weights", kNone}}));
constexpr Signature kComplexBackwardParallel = with_detailed_errors(signature(
    "_complex_ect_backward_parallel", kSmoothComplexBackwardParameters,
    {{"batch", kNone}, {"edges", kNone}, {"faces", kNone}, {"solids", kNone}, {"vertex_weights", kNone},
     {"edge_weights", kNone}, {"face_weights", kNone}, {"solid_weights", kNone}}));

// The private copies of an image transform's (images, v, lin) and its options, checked (the
// pixels are copied once the rest is known to be right).
struct ImageArguments {
  // Fields are initialised in declaration order, and pixels comes last. checked_copy reads v, lin
  // and weighted, so those must already be set.
  NdArray<float> v, lin;
  Construction construction;
  bool weighted;
  float scale;
  // Pixels is read through std::visit, so it holds one of several element types.
  Pixels pixels;

  // Every check runs inside this constructor, so a constructed ImageArguments is ready for the
  // kernels.
  template <const Signature& Sig>
  ImageArguments(const Arguments<Sig>& a, CopyOn copier)
      : v(a.f32_array("v"_arg, 2).owned_copy()),
        lin(a.f32_array("lin"_arg, 1).owned_copy()),
        construction(construction_of(a.u64("construction"_arg))),
        weighted(a.u64("weighted"_arg) != 0),
        scale(a.f32("scale"_arg)),
        pixels(checked_copy(a.pixel_array("images"_arg), copier)) {}

  // Reads the first extent from whichever pixel type the variant holds.
  std::size_t images() const { return std::visit([](const auto& p) { return p.extent(0); }, pixels); }

 private:
  // The image shape is checked, and the result size against float, before the copy is made. That
  // way a refused call never copies the pixels.
  Pixels checked_copy(const PixelArrayArg& images, CopyOn copier) const {
    check_directions(v, image_shape(images).size());
    check_result_size({images.extent(0), lin.extent(0), v.extent(1)}, sizeof(float));
    Pixels copy = images.owned_copy(copier);
    // Finite pixels are required only for weighted calls.
    if (weighted) check_pixels(copy, PixelRule::finite);
    return copy;
  }
};

// (images, v, lin, construction, weighted, scale)
template <bool Parallel, const Signature& Sig>
PyObject* cubical_forward(const Arguments<Sig>& a) {
  // Nothing is left to check after construction, so the kernel runs directly.
  const ImageArguments m(a, Parallel ? CopyOn::workers : CopyOn::calling_thread);
  return wrap_result(unlocked([&] {
    return Parallel ? cubical_ect_smooth_parallel(m.pixels, m.v, m.lin, m.construction, m.weighted, m.scale)
                    : cubical_ect_smooth(m.pixels, m.v, m.lin, m.construction, m.weighted, m.scale);
  }));
}

// (images, v, lin, grad_output, construction, weighted, scale, images_grad): returns (grad_images,
// grad_v), grad_images of no elements when images_grad is 0.
template <bool Parallel, const Signature& Sig>
PyObject* cubical_backward(const Arguments<Sig>& a) {
  const ImageArguments m(a, Parallel ? CopyOn::workers : CopyOn::calling_thread);
  const auto grad_output = a.f32_array("grad_output"_arg, 3).owned_copy();
  const bool images_grad = a.u64("images_grad"_arg) != 0;
  const std::size_t n = m.images(), t = m.lin.extent(0), d = m.v.extent(1);
  // grad_output must have exactly one row per image and threshold and one column per direction.
  // For example, 2 images, 10 thresholds and 8 directions need (2, 10, 8).
  if (grad_output.extent(0) != n || grad_output.extent(1) != t || grad_output.extent(2) != d) {
    raise_value_error("grad_output must have shape (" + std::to_string(n) + ", " + std::to_string(t) + ", " +
                      std::to_string(d) + "), one row per image and threshold and one column per direction, not (" +
                      std::to_string(grad_output.extent(0)) + ", " + std::to_string(grad_output.extent(1)) + ", " +
                      std::to_string(grad_output.extent(2)) + ")");
  }
  // images_grad is passed to the kernel, and g.images is empty when it is 0.
  CubicalGradients g = unlocked([&] {
    return Parallel ? cubical_ect_smooth_backward_parallel(m.pixels, m.v, m.lin, grad_output, m.construction,
                                                           m.weighted, m.scale, images_grad)
                    : cubical_ect_smooth_backward(m.pixels, m.v, m.lin, grad_output, m.construction, m.weighted,
                                                  m.scale, images_grad);
  });
  // Returns (grad_images, grad_v) as a pair.
  return wrap_results(std::move(g.images), std::move(g.v));
}

// The backward parameters add grad_output and images_grad to the forward ones; none has a default.
constexpr Parameters kSmoothCubicalParameters{"images", "v", "lin", "construction", "weighted", "scale"};
constexpr Parameters kSmoothCubicalBackwardParameters{"images", "v", "lin", "grad_output", "construction", "weighted",
                                                      "scale", "images_grad"};
constexpr Signature kCubicalForward = with_detailed_errors(signature("_cubical_ect_forward", kSmoothCubicalParameters));
constexpr Signature kCubicalForwardParallel =
    with_detailed_errors(signature("_cubical_ect_forward_parallel", kSmoothCubicalParameters));
constexpr Signature kCubicalBackward =
    with_detailed_errors(signature("_cubical_ect_backward", kSmoothCubicalBackwardParameters));
constexpr Signature kCubicalBackwardParallel =
    with_detailed_errors(signature("_cubical_ect_backward_parallel", kSmoothCubicalBackwardParameters));

// ---- the table, in registration order ----

constexpr Function kFunctions[] = {
    function<kExact, exact<exact_ect>>,
    function<kExactParallel, exact<exact_ect_parallel>>,
    function<kEdgesForward, mesh_forward<edges_forward>>,
    function<kEdgesBackward, mesh_backward<edges_backward>>,
    function<kFacesForward, mesh_forward<faces_forward>>,
    function<kFacesBackward, mesh_backward<faces_backward>>,
    function<kCubical, cubical<false, kCubical>>,
    function<kCubicalParallel, cubical<true, kCubicalParallel>>,
    function<kEcc, intensity_curve<false, kEcc>>,
    function<kEccParallel, intensity_curve<true, kEccParallel>>,
    function<kComplex, complex_cells<false, kComplex>>,
    function<kComplexParallel, complex_cells<true, kComplexParallel>>,
    function<kCoordinates, coordinates<kCoordinates>>,
    function<kComplexForward, complex_forward<false, kComplexForward>>,
    function<kComplexForwardParallel, complex_forward<true, kComplexForwardParallel>>,
    function<kComplexBackward, complex_backward<false, kComplexBackward>>,
    function<kComplexBackwardParallel, complex_backward<true, kComplexBackwardParallel>>,
    function<kCubicalForward, cubical_forward<false, kCubicalForward>>,
    function<kCubicalForwardParallel, cubical_forward<true, kCubicalForwardParallel>>,
    function<kCubicalBackward, cubical_backward<false, kCubicalBackward>>,
    function<kCubicalBackwardParallel, cubical_backward<true, kCubicalBackwardParallel>>,
};

}  // namespace

// Built once on the first call as a function-local static, whose initialisation C++ guarantees
// happens once even across threads. Later calls return the same span over kFunctions in its order.
std::span<PyMethodDef> shapes_function_table() {
  static const std::span<PyMethodDef> table = method_table(kFunctions);
  return table;
}

}  // namespace kelvano::py
