#include "ect/cubical_smooth.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <limits>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/map_in_order.h"
#include "core/round_to_float.h"
#include "ect/cubical_grid.h"
#include "ect/cubical_rows.h"
#include "ect/node_sums.h"
#include "ect/step_loops.h"

namespace kelvano {

namespace {

using namespace cubical;

// The step loops take a slab's vertices this many at a time (a multiple of the loops' chunk of
// nodes, and at least a piece of a row).
constexpr std::size_t kBatch = 1024;
static_assert(kBatch % kNodeChunk == 0 && kBatch >= kRowPiece);

// What the smoothed forward and backward share: the grid of the images, their directions sorted
// by sign pattern, and the families of a slab's cells with the weights (or 1) of those in the
// complex and 0 elsewhere.
class SmoothGrid : protected ImageGrid {
 public:
  SmoothGrid(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin, Construction c, bool weighted,
             float scale)
      : ImageGrid(images, v, c, ZeroComponent::down), lin_(lin), bounds_(lin), weighted_(weighted), scale_(scale) {}

 protected:
  using Run = SortedDirections::Run;

  // The steps of every vertex, direction and threshold: a bound of the call's work, of which the
  // forward computes about one in a quarter of a nanosecond, the backward in half of one.
  double steps() const {
    return static_cast<double>(n_images_) * static_cast<double>(layout_.vertex_count()) *
           static_cast<double>(n_dirs_) * static_cast<double>(lin_.extent(0));
  }

  // A batch of vertices for the step loops: their heights for the sorted directions begin ..
  // begin + width - 1, their nets for each of the walk's sign patterns (pattern p's at
  // nets[p * kBatch + e]), their indices in the vertex grid and their coordinates along the
  // internal axes.
  struct Batch {
    std::size_t begin, width, stride;
    std::vector<float> heights;               // kBatch x stride
    std::vector<double> nets;                 // patterns x kBatch
    std::vector<std::size_t> vertex;          // kBatch
    std::vector<std::array<float, kAxes>> x;  // kBatch
    std::size_t count = 0;

    Batch(std::size_t first, std::size_t directions, std::size_t patterns)
        : begin(first), width(directions), stride(padded_width(directions)), heights(kBatch * stride),
          nets(patterns * kBatch), vertex(kBatch), x(kBatch) {}
  };

  // The vertices of chunk `chunk` of an image's layers, with their nets for the sign patterns
  // `ups`, in batches: flush(batch) takes each; `keep` says which vertices.
  template <class T, class Flush>
  void walk(const ImageView<T>& image, std::size_t chunk, std::span<const unsigned> ups, Keep keep, Batch& batch,
            Flush&& flush) const {
    const bool top = layout_.construction == Construction::top;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double absent = top ? -kInf : kInf;
    const auto value = [&](T pixel) { return pixel == T{0} ? absent : weighted_ ? weight_of(pixel) : 1.0; };
    const CubicalRowKernels& kernels = cubical_row_kernels();
    const std::size_t g0 = layout_.axis[0].vertices, g1 = layout_.axis[1].vertices, g2 = layout_.axis[2].vertices;
    const std::size_t width = batch.width, patterns = ups.size();
    const float* rows[2] = {dirs_.rows.data() + batch.begin, dirs_.rows.data() + dirs_.stride + batch.begin};
    const float* last = dirs_.rows.data() + static_cast<std::size_t>(layout_.ndim - 1) * dirs_.stride + batch.begin;
    std::vector<float> prefix(padded_width(width));
    std::size_t prefix_row = std::numeric_limits<std::size_t>::max();
    float z[kRowPiece + kDirectionPadding] = {};
    Families<double> families;
    const unsigned source = top ? layout_.real : 0;
    for_each_slab(chunks_of_, chunk, g0, [&](std::size_t u0, std::size_t layers) {
      cancellation_point();
      const std::size_t buffered = layers + kSlabMargin, size = buffered * layout_.layer();
      families.reserve(size, layout_.real);
      fill_pixels(image, layout_, static_cast<std::ptrdiff_t>(u0) - 1, buffered, absent, each_pixel(value),
                  families[source]);
      build_families(layout_, buffered, top, kernels.largest_double, families);
      for (unsigned a = 0; a <= layout_.real; ++a) {
        if ((a & ~layout_.real) != 0) continue;
        kernels.zero_where(families[a], size, absent);
      }
      const auto piece = [&](std::size_t u, std::size_t u1, const std::uint32_t* kept, const double* nets,
                             std::size_t count) {
        const std::size_t row = u * g1 + u1;
        if (prefix_row != row) {
          const float x[2] = {coordinates_[0][u], coordinates_[1][u1]};
          kernels.row_prefix(rows, x, layout_.ndim - 1, width, prefix.data());
          prefix_row = row;
        }
        if (batch.count + count > kBatch) {
          flush(batch);
          batch.count = 0;
        }
        for (std::size_t e = 0; e < count; ++e) {
          const std::size_t at = batch.count + e;
          z[e] = coordinates_[2][kept[e]];
          for (std::size_t p = 0; p < patterns; ++p) batch.nets[p * kBatch + at] = nets[p * kRowPiece + e];
          batch.vertex[at] = row * g2 + kept[e];
          batch.x[at] = {coordinates_[0][u], coordinates_[1][u1], z[e]};
        }
        kernels.block_heights({prefix.data(), last, width, 0, z, count}, batch.heights.data() + batch.count * batch.stride,
                              batch.stride);
        batch.count += count;
      };
      switch (keep) {
        case Keep::nonzero_net:
          for_each_net_piece<double, Keep::nonzero_net>(layout_, families, u0, layers, ups, width, piece);
          break;
        case Keep::in_complex:
          for_each_net_piece<double, Keep::in_complex>(layout_, families, u0, layers, ups, width, piece);
          break;
        case Keep::every_vertex:
          for_each_net_piece<double, Keep::every_vertex>(layout_, families, u0, layers, ups, width, piece);
          break;
      }
    });
    if (batch.count != 0) flush(batch);
    batch.count = 0;
  }

  const NdArray<float>& lin_;
  OwnedThresholdBounds bounds_;
  bool weighted_;
  float scale_;
};

// The forward: items are chunks of layers of each image, each returning the double sums of its
// vertices' weighted steps, [sorted direction][threshold].
class SmoothCubical final : public ImagePlan<double, float>, SmoothGrid {
 public:
  SmoothCubical(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin, Construction c, bool weighted,
                float scale)
      : SmoothGrid(images, v, lin, c, weighted, scale) {
    groups_ = n_images_;
    chunks_ = chunks_of_.count;
  }

  std::size_t partial_bytes() const override { return n_dirs_ * lin_.extent(0) * sizeof(double); }
  double seconds() const override { return steps() * 0.25e-9; }

  NdArray<float> make_output() const override {
    return NdArray<float>::uninitialized({n_images_, lin_.extent(0), n_dirs_});
  }

  NdArray<double> partial(std::size_t item) const override {
    const std::size_t n_thresholds = lin_.extent(0);
    auto sums = NdArray<double>::zeros({n_dirs_ * n_thresholds});
    if (sums.size() == 0) return sums;
    const std::vector<std::int64_t> slot(kBatch, 0);
    std::visit([&](const auto& pixels) {
      const auto image = image_view(pixels, item / chunks_, layout_);
      for (const Run& run : dirs_.runs) {
        Batch batch(run.begin, run.end - run.begin, 1);
        walk(image, item % chunks_, std::span<const unsigned>(&run.up, 1), Keep::nonzero_net, batch, [&](const Batch& b) {
          sum_weighted_steps({b.heights.data(), static_cast<std::ptrdiff_t>(b.stride), b.count, b.width}, slot.data(),
                             lin_, bounds_.get(), scale_, b.nets.data(), 1, 0, sums.data() + run.begin * n_thresholds);
        });
      }
    }, images_);
    return sums;
  }

  NdArray<float> finish(std::size_t, const NdArray<double>& sums) const override {
    const std::size_t n_thresholds = lin_.extent(0);
    auto part = NdArray<float>::uninitialized({n_thresholds, n_dirs_});
    for (std::size_t j = 0; j < n_dirs_; ++j) {
      const std::size_t column = dirs_.column[j];
      for (std::size_t k = 0; k < n_thresholds; ++k) part(k, column) = round_to_float(sums(j * n_thresholds + k));
    }
    return part;
  }

  void place(std::size_t group, const NdArray<float>& part, NdArray<float>& out) const override {
    std::copy(part.data(), part.data() + part.size(), out.data() + group * part.size());
  }
};

// The backward (see CubicalBackward).
class SmoothCubicalBackward final : public CubicalBackward, SmoothGrid {
 public:
  SmoothCubicalBackward(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                        const NdArray<float>& grad_output, Construction c, bool weighted, float scale,
                        bool images_gradient)
      : SmoothGrid(images, v, lin, c, weighted, scale),
        grad_output_(grad_output),
        pixel_gradient_(weighted && images_gradient),
        images_gradient_(images_gradient) {
    if (grad_output.extent(0) != n_images_ || grad_output.extent(1) != lin.extent(0) ||
        grad_output.extent(2) != n_dirs_) {
      fail("grad_output of another shape than the transform");
    }
    for (const Run& run : dirs_.runs) ups_.push_back(run.up);
  }

  std::size_t images() const override { return n_images_; }
  std::size_t chunks() const override { return chunks_of_.count; }
  double seconds() const override { return steps() * 0.5e-9; }
  std::size_t part_bytes() const override {
    return (pixel_gradient_ ? ups_.size() * chunk_vertices(0) : 0) * sizeof(double) + n_dirs_ * kAxes * sizeof(double);
  }

  // Every direction at once: the step loops' lanes are directions, and a pattern's few would
  // leave most of a vector empty.
  ChunkPart part(std::size_t image, std::size_t chunk) const override {
    const std::size_t n_thresholds = lin_.extent(0), n_vertices = chunk_vertices(chunk);
    const std::size_t first_vertex = chunks_of_.first(chunk) * layout_.axis[1].vertices * layout_.axis[2].vertices;
    ChunkPart part{std::vector<double>(static_cast<std::size_t>(layout_.ndim) * n_dirs_, 0.0),
                   std::vector<double>(pixel_gradient_ ? ups_.size() * n_vertices : 0, 0.0)};
    if (n_dirs_ == 0 || n_thresholds == 0) return part;
    // The upstream gradient in the order of the sorted directions, [threshold][direction].
    std::vector<float> upstream(n_thresholds * n_dirs_);
    for (std::size_t k = 0; k < n_thresholds; ++k) {
      for (std::size_t j = 0; j < n_dirs_; ++j) upstream[k * n_dirs_ + j] = grad_output_(image, k, dirs_.column[j]);
    }
    const std::vector<std::int64_t> slot(kBatch, 0);
    std::vector<float> slopes(kBatch * n_dirs_), values(pixel_gradient_ ? kBatch * n_dirs_ : 0);
    std::visit([&](const auto& pixels) {
      Batch batch(0, n_dirs_, ups_.size());
      walk(image_view(pixels, image, layout_), chunk, ups_, keep(), batch, [&](const Batch& b) {
        const HeightWindow heights{b.heights.data(), static_cast<std::ptrdiff_t>(b.stride), b.count, n_dirs_};
        const auto g_row = static_cast<std::ptrdiff_t>(n_dirs_);
        if (pixel_gradient_) {
          sum_slopes_and_values(heights, slot.data(), lin_, bounds_.get(), upstream.data(), 0, g_row, scale_,
                                slopes.data(), values.data());
        } else {
          sum_slopes(heights, slot.data(), lin_, bounds_.get(), upstream.data(), 0, g_row, scale_, SlopeTerm::step,
                     slopes.data());
        }
        for (std::size_t e = 0; e < b.count; ++e) {
          const float* slope = slopes.data() + e * n_dirs_;
          for (std::size_t r = 0; r < ups_.size(); ++r) {
            const Run& run = dirs_.runs[r];
            const double net = b.nets[r * kBatch + e];
            for (int k = 0; k < kAxes && net != 0.0; ++k) {
              const int c = layout_.coordinate(k);
              if (c < 0) continue;
              double* dv = part.v.data() + static_cast<std::size_t>(c) * n_dirs_;
              const double x = b.x[e][k];
              for (std::size_t j = run.begin; j < run.end; ++j) dv[j] += x * (net * slope[j]);
            }
            if (pixel_gradient_) {
              double sum = 0.0;
              for (std::size_t j = run.begin; j < run.end; ++j) sum += values[e * n_dirs_ + j];
              part.vertex_sums[r * n_vertices + b.vertex[e] - first_vertex] = sum;
            }
          }
        }
      });
    }, images_);
    return part;
  }

  ImagePart finish(std::size_t image, const ChunkPart* parts) const override {
    ImagePart out{pixel_array(images_gradient_ ? 1 : 0), std::vector<double>(static_cast<std::size_t>(layout_.ndim) * n_dirs_, 0.0)};
    std::vector<double> v(out.v.size(), 0.0);
    for (std::size_t c = 0; c < chunks_of_.count; ++c) {
      for (std::size_t q = 0; q < v.size(); ++q) v[q] += parts[c].v[q];
    }
    for (int c = 0; c < layout_.ndim; ++c) {
      const std::size_t row = static_cast<std::size_t>(c) * n_dirs_;
      for (std::size_t j = 0; j < n_dirs_; ++j) out.v[row + dirs_.column[j]] = v[row + j];
    }
    std::fill(out.pixels.data(), out.pixels.data() + out.pixels.size(), 0.0f);
    if (pixel_gradient_ && !ups_.empty()) {
      std::visit([&](const auto& pixels) { route(image_view(pixels, image, layout_), parts, out.pixels.data()); },
                 images_);
    }
    return out;
  }

  CubicalGradients make_output() const override {
    auto v = NdArray<float>::uninitialized({static_cast<std::uint64_t>(layout_.ndim), n_dirs_});
    return {pixel_array(images_gradient_ ? n_images_ : 0), std::move(v)};
  }

  void place(std::size_t image, const ImagePart& part, CubicalGradients& out) const override {
    std::copy(part.pixels.data(), part.pixels.data() + part.pixels.size(), out.images.data() + image * part.pixels.size());
  }

 private:
  // Which vertices hold gradients: for the pixels' gradient, every vertex of the complex is the
  // highest vertex of some cell whose weight gradient it holds, and with "top" so is every vertex
  // around a zero pixel (see route); otherwise only the vertices of non-zero net have a height
  // gradient.
  Keep keep() const {
    if (!pixel_gradient_) return Keep::nonzero_net;
    return layout_.construction == Construction::top ? Keep::every_vertex : Keep::in_complex;
  }

  std::size_t chunk_vertices(std::size_t chunk) const {
    const std::size_t g0 = layout_.axis[0].vertices;
    return (chunks_of_.end(chunk, g0) - std::min(chunks_of_.first(chunk), g0)) * layout_.axis[1].vertices *
           layout_.axis[2].vertices;
  }

  NdArray<float> pixel_array(std::size_t images) const {
    Extents extents{};
    extents[0] = images;
    for (std::size_t a = 0; a < shape_.size(); ++a) extents[a + 1] = static_cast<std::size_t>(shape_[a]);
    return NdArray<float>::uninitialized(static_cast<int>(shape_.size()) + 1, extents, MemoryOrder::row_major);
  }

  // Each cell's weight gradient, its sign times the sum over the runs of its highest vertex's
  // vertex sum, to the pixel that gave it its weight. The cells are listed family by family, the
  // candidate pixels of a cell in C order (the first of equal values wins), and the gradients are
  // added in double. With "top" the transform is continuous where a pixel is 0: rising to a small
  // value e, a zero pixel adds the cells of its closed square (cube) that no other non-zero pixel
  // contains, each weighing e, and gives e to those whose other pixels are all negative; those
  // cells' weight gradients are its derivative. (With "vertex" a cell appears at the weight of its
  // largest corner, the transform jumps, and a zero pixel gets 0.)
  template <class T>
  void route(const ImageView<T>& image, const ChunkPart* parts, float* grad) const {
    const bool top = layout_.construction == Construction::top;
    std::array<std::size_t, kAxes> g{}, n{};
    for (int k = 0; k < kAxes; ++k) g[k] = layout_.axis[k].vertices, n[k] = layout_.axis[k].pixels;
    std::vector<double> sums(n[0] * n[1] * n[2], 0.0);
    const std::size_t n_runs = ups_.size();
    PacedCancellation pace;
    for (unsigned a = 0; a <= layout_.real; ++a) {
      if ((a & ~layout_.real) != 0) continue;
      const double sign = std::popcount(a) % 2 == 0 ? 1.0 : -1.0;
      const auto along = [&](int k) { return (a >> k & 1u) != 0; };
      // The candidates of a cell at lowest corner c along axis k: offsets from c of the pixels
      // ("top": those that contain it) or corners ("vertex"), in ascending order.
      std::array<std::array<int, 2>, kAxes> offset{};
      std::array<int, kAxes> options{};
      for (int k = 0; k < kAxes; ++k) {
        const bool real = (layout_.real >> k & 1u) != 0;
        if (top && real && !along(k)) {
          offset[k] = {-1, 0}, options[k] = 2;
        } else if (!top && along(k)) {
          offset[k] = {0, 1}, options[k] = 2;
        } else {
          offset[k] = {0, 0}, options[k] = 1;
        }
      }
      const std::size_t room0 = g[0] - along(0), room1 = g[1] - along(1), room2 = g[2] - along(2);
      for (std::size_t c0 = 0; c0 < room0; ++c0) {
        for (std::size_t c1 = 0; c1 < room1; ++c1) {
          pace.done(room2 * n_runs);
          for (std::size_t c2 = 0; c2 < room2; ++c2) {
            const std::array<std::size_t, kAxes> c = {c0, c1, c2};
            double weight = 0.0;
            std::size_t at = 0, n_zero = 0;
            std::array<std::size_t, 8> zero{};  // the candidates inside the image that are 0
            bool found = false, complete = true;
            for (int i0 = 0; i0 < options[0]; ++i0) {
              for (int i1 = 0; i1 < options[1]; ++i1) {
                for (int i2 = 0; i2 < options[2]; ++i2) {
                  const std::ptrdiff_t p[kAxes] = {static_cast<std::ptrdiff_t>(c0) + offset[0][i0],
                                                   static_cast<std::ptrdiff_t>(c1) + offset[1][i1],
                                                   static_cast<std::ptrdiff_t>(c2) + offset[2][i2]};
                  bool inside = true;
                  for (int k = 0; k < kAxes; ++k) inside = inside && p[k] >= 0 && p[k] < static_cast<std::ptrdiff_t>(n[k]);
                  const std::size_t flat = inside ? (static_cast<std::size_t>(p[0]) * n[1] + static_cast<std::size_t>(p[1])) *
                                                        n[2] + static_cast<std::size_t>(p[2])
                                                  : 0;
                  const T pixel = inside ? image.data[p[0] * image.stride[0] + p[1] * image.stride[1] + p[2] * image.stride[2]]
                                         : T{0};
                  if (pixel == T{0}) {
                    complete = false;
                    if (inside) zero[n_zero++] = flat;
                    continue;
                  }
                  const double w = weight_of(pixel);
                  if (!found || w > weight) {
                    weight = w;
                    at = flat;
                    found = true;
                  }
                }
              }
            }
            // "top": a cell is in the complex when a pixel that contains it is; "vertex", when all
            // of its corners are.
            const bool member = top ? found : complete;
            const bool rising = top && n_zero != 0 && (!found || weight < 0.0);
            if (!member && !rising) continue;
            double gradient = 0.0;
            for (std::size_t r = 0; r < n_runs; ++r) {
              const unsigned up = ups_[r] & a;
              const std::size_t u0 = c[0] + (up & 1u), chunk = u0 / chunks_of_.layers;
              const std::size_t vertex = ((u0 - chunks_of_.first(chunk)) * g[1] + c[1] + (up >> 1 & 1u)) * g[2] + c[2] +
                                         (up >> 2 & 1u);
              gradient += parts[chunk].vertex_sums[r * chunk_vertices(chunk) + vertex];
            }
            if (member) sums[at] += sign * gradient;
            if (rising) {
              for (std::size_t z = 0; z < n_zero; ++z) sums[zero[z]] += sign * gradient;
            }
          }
        }
      }
    }
    for (std::size_t q = 0; q < sums.size(); ++q) grad[q] = round_to_float(sums[q]);
  }

  const NdArray<float>& grad_output_;
  // Whether the pixels' gradient is computed (weighted, and asked for), and whether it is returned
  // at all (unweighted it is zero).
  bool pixel_gradient_, images_gradient_;
  std::vector<unsigned> ups_;  // the sign pattern of each run
};

}  // namespace

std::unique_ptr<ImagePlan<double, float>> cubical_smooth_plan(const Pixels& images, const NdArray<float>& v,
                                                              const NdArray<float>& lin, Construction construction,
                                                              bool weighted, float scale) {
  return std::make_unique<SmoothCubical>(images, v, lin, construction, weighted, scale);
}

NdArray<float> cubical_ect_smooth(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                  Construction construction, bool weighted, float scale) {
  return run_plan(*cubical_smooth_plan(images, v, lin, construction, weighted, scale));
}

std::unique_ptr<CubicalBackward> cubical_backward_plan(const Pixels& images, const NdArray<float>& v,
                                                       const NdArray<float>& lin, const NdArray<float>& grad_output,
                                                       Construction construction, bool weighted, float scale,
                                                       bool images_gradient) {
  return std::make_unique<SmoothCubicalBackward>(images, v, lin, grad_output, construction, weighted, scale,
                                                 images_gradient);
}

CubicalGradients cubical_ect_smooth_backward(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                             const NdArray<float>& grad_output, Construction construction,
                                             bool weighted, float scale, bool images_gradient) {
  const auto plan = cubical_backward_plan(images, v, lin, grad_output, construction, weighted, scale, images_gradient);
  return run_cubical_backward(*plan, [](std::size_t n, auto&& item) { return map_in_order(n, item); });
}

}  // namespace kelvano
