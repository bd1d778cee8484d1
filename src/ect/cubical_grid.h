// The pixel grid that the image and volume transforms share: how an image is laid out in the
// kernels' padded buffers, the families of cells built from its pixels slab by slab, the split of
// an image into chunks of layers, and the directions sorted by sign pattern. Included by the
// exact transforms (cubical.cpp) and the smoothed ones (cubical_smooth.cpp) alone.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/compiler.h"
#include "core/ndarray.h"
#include "ect/cubical.h"
#include "ect/cubical_rows.h"

namespace kelvano::cubical {


// The kernels see every image as a grid of three internal axes, the last one contiguous in their
// buffers. A volume's axes are the internal axes; an image's axes 0 and 1 are internal axes 0 and
// 2, and internal axis 1 is missing: extent 1, no padding, no cells along it. Along a real axis the
// buffers hold one layer of padding on each side (stored index = position + 1), so that the pixels
// around a vertex and the corners of a cell are read without bounds checks.
inline constexpr int kAxes = 3;

struct Axis {
  std::size_t pixels = 1, vertices = 1, stored = 1, pad = 0;
};

struct Layout {
  int ndim;
  Construction construction;
  std::array<Axis, kAxes> axis{};
  unsigned real = 0;  // the internal axes that are axes of the image, as bits

  Layout(ImageShape shape, Construction c) : ndim(static_cast<int>(shape.size())), construction(c) {
    for (int a = 0; a < ndim; ++a) {
      const int k = internal_axis(a);
      const auto n = static_cast<std::size_t>(shape[a]);
      axis[k] = {n, c == Construction::top ? n + 1 : n, n + 2, 1};
      real |= 1u << k;
    }
  }
  int internal_axis(int image_axis) const { return ndim == 3 ? image_axis : 2 * image_axis; }
  // The coordinate of internal axis k, -1 for the missing one.
  int coordinate(int k) const { return ndim == 3 ? k : k == 1 ? -1 : k / 2; }
  std::size_t row() const { return axis[2].stored; }
  std::size_t layer() const { return axis[1].stored * axis[2].stored; }
  std::size_t vertex_rows() const { return axis[0].vertices * axis[1].vertices; }
  std::size_t vertex_count() const { return vertex_rows() * axis[2].vertices; }
};

// Saturating products for the size checks.
inline std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return KELVANO_MUL_OVERFLOW(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The coordinates along one axis of n pixels in an image whose longest side is `longest`: the
// quotient of two small integers in double, then rounded to float32, which is the correctly rounded
// float32 (53 >= 2 * 24 + 2 bits).
inline std::vector<float> axis_coordinates(std::size_t n, std::size_t longest, Construction c) {
  const std::size_t count = c == Construction::top ? n + 1 : n;
  const double centre = c == Construction::top ? static_cast<double>(n) : static_cast<double>(n) - 1.0;
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i) {
    x[i] = static_cast<float>((2.0 * static_cast<double>(i) - centre) / (2.0 * static_cast<double>(longest)));
  }
  return x;
}

inline std::size_t longest_side(ImageShape shape) {
  return static_cast<std::size_t>(*std::max_element(shape.begin(), shape.end()));
}

// One image's pixels along the internal axes (the missing axis has stride 0).
template <class T>
struct ImageView {
  const T* data;
  std::array<std::ptrdiff_t, kAxes> stride;
};

template <class T>
ImageView<T> image_view(const NdArray<T>& images, std::size_t i, const Layout& layout) {
  ImageView<T> view{images.data() + static_cast<std::ptrdiff_t>(i) * images.stride(0), {0, 0, 0}};
  for (int a = 0; a < layout.ndim; ++a) view.stride[layout.internal_axis(a)] = images.stride(a + 1);
  return view;
}

// Fills `layers` layers of the padded pixel buffer from stored layer `first` on (which may lie
// beyond the grid): fill_row(pixels, stride, n, out) writes what the n pixels of a row become,
// and `pad` fills everything outside the image.
template <class V, class T, class FillRow>
void fill_pixels(const ImageView<T>& image, const Layout& layout, std::ptrdiff_t first, std::size_t layers, V pad,
                 FillRow&& fill_row, V* out) {
  const Axis &a0 = layout.axis[0], &a1 = layout.axis[1], &a2 = layout.axis[2];
  const std::size_t e1 = a1.stored, e2 = a2.stored;
  for (std::size_t m = 0; m < layers; ++m) {
    V* layer = out + m * e1 * e2;
    const std::ptrdiff_t p0 = first + static_cast<std::ptrdiff_t>(m) - 1;
    if (p0 < 0 || p0 >= static_cast<std::ptrdiff_t>(a0.pixels)) {
      std::fill(layer, layer + e1 * e2, pad);
      continue;
    }
    for (std::size_t i1 = 0; i1 < e1; ++i1) {
      V* row = layer + i1 * e2;
      const std::ptrdiff_t p1 = static_cast<std::ptrdiff_t>(i1) - static_cast<std::ptrdiff_t>(a1.pad);
      if (p1 < 0 || p1 >= static_cast<std::ptrdiff_t>(a1.pixels)) {
        std::fill(row, row + e2, pad);
        continue;
      }
      // (A fill_row may write past the row, into the rows that follow it, which are filled later.)
      fill_row(image.data + p0 * image.stride[0] + p1 * image.stride[1], image.stride[2], a2.pixels, row + 1);
      row[0] = row[e2 - 1] = pad;
    }
  }
}

// A fill_row that maps each pixel by `value`.
template <class Value>
auto each_pixel(Value value) {
  return [value](const auto* in, std::ptrdiff_t stride, std::size_t n, auto* out) {
    for (std::size_t p = 0; p < n; ++p) out[p] = value(in[static_cast<std::ptrdiff_t>(p) * stride]);
  };
}

// y = op(x, x shifted by one along `axis`): toward lower indices ("top": the pixels that contain a
// cell lie at and below its lowest corner) or higher ones ("vertex": a cell's corners lie at and
// above it). At the edge of the buffer, where there is no neighbour, y = x.
template <class V>
void combine_along(const V* x, V* y, std::size_t layers, const Layout& layout, int axis, bool down, Combine<V> op) {
  const std::size_t e1 = layout.axis[1].stored, e2 = layout.axis[2].stored;
  for (std::size_t m = 0; m < layers; ++m) {
    for (std::size_t i1 = 0; i1 < e1; ++i1) {
      const V* in = x + (m * e1 + i1) * e2;
      V* out = y + (m * e1 + i1) * e2;
      if (axis == 2) {
        if (down) {
          out[0] = in[0];
          op(in + 1, in, out + 1, e2 - 1);
        } else {
          op(in, in + 1, out, e2 - 1);
          out[e2 - 1] = in[e2 - 1];
        }
        continue;
      }
      const std::size_t position = axis == 0 ? m : i1, extent = axis == 0 ? layers : e1;
      const std::size_t step = axis == 0 ? e1 * e2 : e2;
      if (down ? position == 0 : position + 1 == extent) {
        std::copy(in, in + e2, out);
        continue;
      }
      op(in, down ? in - step : in + step, out, e2);
    }
  }
}

// One buffer per family of cells (see build_families), reused from slab to slab. Nothing is
// initialised but the padding past the end, which the row routines may read.
template <class V>
class Families {
 public:
  void reserve(std::size_t size, unsigned real) {
    if (size <= capacity_) return;
    for (unsigned a = 0; a <= real; ++a) {
      if ((a & ~real) != 0) continue;
      buffer_[a] = std::make_unique_for_overwrite<V[]>(size + kDirectionPadding);
      std::fill(buffer_[a].get() + size, buffer_[a].get() + size + kDirectionPadding, V{0});
    }
    capacity_ = size;
  }
  V* operator[](unsigned a) const { return buffer_[a].get(); }

 private:
  std::array<std::unique_ptr<V[]>, 8> buffer_;
  std::size_t capacity_ = 0;
};

// The families of cells, one buffer per set of axes A that the cells extend along (bit k: internal
// axis k), each holding at the stored index of a cell's lowest corner what op makes of its pixels:
// "top" (down), the pixels that contain it (the source, families[real], is the family of the
// squares or cubes, and each other family combines a larger one along an axis it lacks); "vertex",
// its corners (the source is families[0], the vertices).
template <class V>
void build_families(const Layout& layout, std::size_t layers, bool down, Combine<V> op, const Families<V>& families) {
  const unsigned real = layout.real;
  const auto lowest = [](unsigned bits) { return std::countr_zero(bits); };
  if (down) {
    for (unsigned a = real; a-- > 0;) {
      if ((a & ~real) != 0) continue;
      const int k = lowest(real & ~a);
      combine_along(families[a | (1u << k)], families[a], layers, layout, k, true, op);
    }
  } else {
    for (unsigned a = 1; a <= real; ++a) {
      if ((a & ~real) != 0) continue;
      const int k = lowest(a);
      combine_along(families[a & ~(1u << k)], families[a], layers, layout, k, false, op);
    }
  }
}

// A plan's split of the vertex layers (internal axis 0) into chunks, each worked through in slabs
// whose buffers stay a few MiB: both depend on the image's shape alone.
struct Chunks {
  std::size_t layers, count, slab;

  explicit Chunks(const Layout& layout) {
    constexpr std::size_t kChunkVertices = std::size_t{1} << 16, kMaxChunks = 16, kSlabStored = std::size_t{1} << 17;
    const std::size_t g0 = layout.axis[0].vertices;
    const std::size_t wanted = std::clamp<std::size_t>(layout.vertex_count() / kChunkVertices, 1, kMaxChunks);
    layers = std::max<std::size_t>(1, (g0 + wanted - 1) / wanted);
    count = g0 == 0 ? 1 : (g0 + layers - 1) / layers;
    slab = std::clamp<std::size_t>(kSlabStored / layout.layer(), 1, layers);
  }
  std::size_t first(std::size_t c) const { return c * layers; }
  std::size_t end(std::size_t c, std::size_t g0) const { return std::min(g0, (c + 1) * layers); }
};

// Every slab of chunk c: body(first vertex layer, layers).
template <class Body>
void for_each_slab(const Chunks& chunks, std::size_t c, std::size_t g0, Body&& body) {
  const std::size_t end = chunks.end(c, g0);
  for (std::size_t u0 = chunks.first(c); u0 < end; u0 += chunks.slab) body(u0, std::min(chunks.slab, end - u0));
}

// The buffers of a slab of `layers` vertex layers from u0 span stored layers u0 - 1 .. u0 + layers
// + 1: a vertex layer l is buffer layer l + 2, and the cells it needs lie in buffer layers 1 ..
// layers + 1, which every combination along axis 0 computes from its neighbours.
inline constexpr std::size_t kSlabMargin = 3;
inline constexpr std::size_t kFirstVertexLayer = 2;

// A row of the grid is worked through in pieces of at most this many vertices.
inline constexpr std::size_t kRowPiece = 256;
// The offsets of every vertex of the grid are found once per call when there are several images
// and they take at most this much memory.
inline constexpr std::size_t kTableBytes = std::size_t{16} << 20;

// Which corner of a cell is its highest vertex along an axis where the direction's component is
// zero (both have the same height): the upper one, or the lower one, whose index is lower.
enum class ZeroComponent { up, down };

// The directions of a call in the order of their sign patterns, and where each pattern's run lies.
struct SortedDirections {
  struct Run {
    unsigned up;  // the internal axes along which the highest vertex lies upward, as bits
    std::size_t begin, end;
  };
  std::size_t stride;               // of the rows: D and the padding the row routines read
  std::vector<float> rows;          // ndim rows, row c = coordinate c
  std::vector<std::size_t> column;  // column[j]: the original column of sorted direction j
  std::vector<Run> runs;

  SortedDirections(const NdArray<float>& v, const Layout& layout, ZeroComponent zero) {
    const std::size_t n_dirs = v.extent(1), ndim = v.extent(0);
    std::vector<unsigned> up(n_dirs, 0);
    for (std::size_t j = 0; j < n_dirs; ++j) {
      for (int k = 0; k < kAxes; ++k) {
        const int c = layout.coordinate(k);
        if (c >= 0 && (v(c, j) > 0.0f || (zero == ZeroComponent::up && v(c, j) == 0.0f))) up[j] |= 1u << k;
      }
    }
    column.resize(n_dirs);
    for (std::size_t j = 0; j < n_dirs; ++j) column[j] = j;
    std::stable_sort(column.begin(), column.end(), [&](std::size_t a, std::size_t b) { return up[a] < up[b]; });
    stride = n_dirs + kDirectionPadding;
    rows.assign(ndim * stride, 0.0f);
    for (std::size_t c = 0; c < ndim; ++c) {
      for (std::size_t j = 0; j < n_dirs; ++j) rows[c * stride + j] = v(c, column[j]);
    }
    for (std::size_t j = 0; j < n_dirs; ++j) {
      if (runs.empty() || runs.back().up != up[column[j]]) runs.push_back({up[column[j]], j, j});
      runs.back().end = j + 1;
    }
  }
};

template <class T>
double weight_of(T pixel) {
  return static_cast<double>(pixel);
}

// The extents of each image of a batch (all but the first of the array's).
inline std::vector<std::uint64_t> image_shape_of(const Pixels& images) {
  return std::visit([](const auto& a) {
    std::vector<std::uint64_t> shape;
    for (int k = 1; k < a.ndim(); ++k) shape.push_back(a.extent(k));
    return shape;
  }, images);
}

// What every transform of a batch of images by directions knows of its arguments: the images,
// their layout on the grid, the split into chunks of layers, the directions sorted by sign pattern
// (`zero` choosing the highest corner along an axis of zero component) and the vertex coordinates
// along each internal axis (0 alone along the missing one).
class ImageGrid {
 public:
  ImageGrid(const Pixels& images, const NdArray<float>& v, Construction c, ZeroComponent zero)
      : images_(images),
        n_images_(std::visit([](const auto& a) { return a.extent(0); }, images)),
        shape_(image_shape_of(images)),
        layout_(std::span<const std::uint64_t>(shape_.data(), shape_.size()), c),
        chunks_of_(layout_),
        dirs_(v, layout_, zero),
        n_dirs_(v.extent(1)) {
    if (v.extent(0) != static_cast<std::size_t>(layout_.ndim)) fail("directions of another dimension than the images");
    const std::size_t longest = longest_side(shape());
    for (int k = 0; k < kAxes; ++k) {
      const int a = layout_.coordinate(k);
      coordinates_[k] = a < 0 ? std::vector<float>{0.0f} : axis_coordinates(shape_[a], longest, c);
    }
  }

 protected:
  ImageShape shape() const { return {shape_.data(), shape_.size()}; }

  const Pixels& images_;
  std::size_t n_images_;
  std::vector<std::uint64_t> shape_;
  Layout layout_;
  Chunks chunks_of_;
  SortedDirections dirs_;
  std::size_t n_dirs_;
  std::array<std::vector<float>, kAxes> coordinates_;
};

// Which vertices of a slab a walk over its nets takes: those of non-zero net for some pattern,
// those of the complex (their own weight is not 0), or every vertex of the grid.
enum class Keep { nonzero_net, in_complex, every_vertex };

// The most sign patterns an image has (2^3, for volumes).
inline constexpr std::size_t kMostPatterns = 8;

// The net contributions of the sign patterns `ups` over the vertex layers u0 .. u0 + layers - 1 of
// a slab whose families (of the cells' weights, 0 outside the complex) are built. A vertex's net
// contribution is the signed sum of the weights of the cells whose highest vertex it is: for
// every family A, the cell that extends from the vertex downward along the axes of A in `up` and
// upward along the others, whose lowest corner is the vertex moved down along A's axes in `up`.
// The terms are added in the order of the families. Calls piece(u0 + l, u1, kept, nets, count)
// for every piece of a row (u0 + l, u1) with vertices to keep (see Keep), in the order of the
// grid: kept[e] is the e-th such vertex's position along the row and nets[p * kRowPiece + e] its
// net for pattern ups[p], as an Acc. `work` is the caller's work per vertex (its directions), which
// paces the cancellation checks.
template <class Acc, Keep keep_rule = Keep::nonzero_net, class Piece>
void for_each_net_piece(const Layout& layout, const Families<double>& families, std::size_t u0, std::size_t layers,
                        std::span<const unsigned> ups, std::size_t work, Piece&& piece) {
  const CubicalRowKernels& kernels = cubical_row_kernels();
  const std::size_t e1 = layout.axis[1].stored, e2 = layout.axis[2].stored, pad1 = layout.axis[1].pad;
  const std::size_t g1 = layout.axis[1].vertices, g2 = layout.axis[2].vertices;
  const std::size_t patterns = ups.size();
  std::array<NetTerms, kMostPatterns> terms{};
  for (std::size_t p = 0; p < patterns; ++p) {
    for (unsigned a = 0; a <= layout.real; ++a) {
      if ((a & ~layout.real) != 0) continue;
      const unsigned down = a & ups[p];
      const std::size_t at = ((kFirstVertexLayer - (down & 1u)) * e1 + pad1 - (down >> 1 & 1u)) * e2 + 1 - (down >> 2 & 1u);
      terms[p].negative |= static_cast<unsigned>(std::popcount(a) % 2) << terms[p].count;
      terms[p].term[terms[p].count++] = families[a] + at;
    }
  }
  std::vector<double> net(patterns * (kRowPiece + kDirectionPadding));
  std::uint32_t kept[kRowPiece];
  std::vector<Acc> kept_value(patterns * kRowPiece);
  PacedCancellation pace;
  for (std::size_t l = 0; l < layers; ++l) {
    for (std::size_t u1 = 0; u1 < g1; ++u1) {
      const std::size_t row_at = (l * e1 + u1) * e2;
      for (std::size_t t0 = 0; t0 < g2; t0 += kRowPiece) {
        const std::size_t n = std::min(kRowPiece, g2 - t0);
        pace.done(n * work);
        for (std::size_t p = 0; p < patterns; ++p) {
          kernels.net_row(terms[p], row_at + t0, n, net.data() + p * (kRowPiece + kDirectionPadding));
        }
        // Family 0, the vertices themselves, is every pattern's first term.
        const double* vertices = terms[0].term[0] + row_at + t0;
        std::size_t count = 0;
        for (std::size_t t = 0; t < n; ++t) {
          bool keep = keep_rule == Keep::every_vertex || (keep_rule == Keep::in_complex && vertices[t] != 0.0);
          for (std::size_t p = 0; p < patterns; ++p) {
            const double value = net[p * (kRowPiece + kDirectionPadding) + t];
            kept_value[p * kRowPiece + count] = static_cast<Acc>(value);
            keep = keep || (keep_rule == Keep::nonzero_net && value != 0.0);
          }
          kept[count] = static_cast<std::uint32_t>(t0 + t);
          count += keep;
        }
        if (count != 0) piece(u0 + l, u1, kept, kept_value.data(), count);
      }
    }
  }
}

}  // namespace kelvano::cubical
