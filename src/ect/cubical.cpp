#include "ect/cubical.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/cancel.h"
#include "core/compiler.h"
#include "core/round_to_float.h"
#include "ect/exact.h"
#include "ect/cubical_grid.h"
#include "ect/cubical_rows.h"

namespace kelvano {

namespace {

using namespace cubical;

template <class Acc, class Out>
class CubicalEct final : public ImagePlan<Acc, Out>, ImageGrid {
 public:
  CubicalEct(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin, Construction c)
      : ImageGrid(images, v, c, ZeroComponent::up), grid_(lin), rule_(grid_), stride_(lin.extent(0) + 1) {
    if constexpr (std::is_same_v<Acc, std::int32_t>) {
      if (cubical_cell_count(shape(), c) > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        fail("a grid of more cells than int32 counts hold");
      }
    }
    // A window's histograms are addressed with int32 offsets.
    const auto most = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (stride_ > most) fail("a grid of 2^31 thresholds or more");
    width_ = std::max<std::size_t>(1, std::min(n_dirs_, most / stride_));
    windows_ = n_dirs_ == 0 ? 1 : (n_dirs_ + width_ - 1) / width_;
    this->groups_ = n_images_ * windows_;
    this->chunks_ = chunks_of_.count;
    if (n_images_ >= 2 && windows_ == 1 && n_dirs_ > 0 &&
        layout_.vertex_count() <= kTableBytes / sizeof(std::int32_t) / n_dirs_) {
      build_table();
    }
  }

  std::size_t partial_bytes() const override { return width_ * stride_ * sizeof(Acc); }
  // About a nanosecond per vertex and direction (the nets, the offset and the addition).
  double seconds() const override {
    return 1e-9 * static_cast<double>(n_images_) * static_cast<double>(layout_.vertex_count()) *
           static_cast<double>(std::max<std::size_t>(n_dirs_, 1));
  }

  NdArray<Out> make_output() const override {
    return NdArray<Out>::uninitialized({n_images_, grid_.size(), n_dirs_});
  }

  NdArray<Acc> partial(std::size_t item) const override {
    const std::size_t group = item / this->chunks_, chunk = item % this->chunks_;
    const std::size_t image = group / windows_, j0 = (group % windows_) * width_;
    const std::size_t width = window_width(j0);
    auto hist = NdArray<Acc>::zeros({width * stride_});
    if (width == 0 || grid_.size() == 0) return hist;
    std::visit([&](const auto& pixels) { count_chunk(image_view(pixels, image, layout_), chunk, j0, width, hist.data()); },
               images_);
    return hist;
  }

  // T x width: the directions of a single window in the columns of the result, those of a
  // narrower one in sorted order; the running sums converted to Out as they are placed.
  NdArray<Out> finish(std::size_t group, const NdArray<Acc>& sum) const override {
    const std::size_t j0 = (group % windows_) * width_, width = window_width(j0);
    auto part = NdArray<Out>::uninitialized({grid_.size(), width});
    std::vector<Acc> running(width, Acc{0});
    const std::size_t* column = dirs_.column.data();
    for (std::size_t k = 0; k < grid_.size(); ++k) {
      Out* row = part.data() + k * width;
      for (std::size_t j = 0; j < width; ++j) {
        row[windows_ == 1 ? column[j] : j] = converted(running[j] += sum(j * stride_ + k));
      }
    }
    return part;
  }

  void place(std::size_t group, const NdArray<Out>& part, NdArray<Out>& out) const override {
    const std::size_t image = group / windows_, j0 = (group % windows_) * width_;
    if (windows_ == 1) {
      std::copy(part.data(), part.data() + part.size(), out.data() + image * part.size());
      return;
    }
    for (std::size_t k = 0; k < part.extent(0); ++k) {
      for (std::size_t j = 0; j < part.extent(1); ++j) out(image, k, dirs_.column[j0 + j]) = part(k, j);
    }
  }

 private:
  using Run = SortedDirections::Run;

  // A count or sum as the result holds it: as it is, or rounded to the nearest float32 (counts
  // below 2^24 are exact).
  static Out converted(Acc value) {
    if constexpr (std::is_same_v<Acc, Out>) {
      return value;
    } else if constexpr (std::is_same_v<Acc, double>) {
      return round_to_float(value);
    } else {
      return static_cast<Out>(value);
    }
  }

  std::size_t window_width(std::size_t j0) const { return std::min(width_, n_dirs_ - j0); }

  // The offsets of every vertex of the grid for every direction, by the routine of the slabs.
  void build_table() {
    const CubicalRowKernels& kernels = cubical_row_kernels();
    const std::size_t g1 = layout_.axis[1].vertices, g2 = layout_.axis[2].vertices;
    table_.emplace(NdArray<std::int32_t>::uninitialized({layout_.vertex_count() * n_dirs_ + kDirectionPadding}));
    std::vector<float> prefix(padded_width(n_dirs_));
    PacedCancellation pace;
    for (std::size_t r = 0; r < layout_.vertex_rows(); ++r) {
      pace.done(g2 * n_dirs_);
      row_prefix(kernels, r / g1, r % g1, 0, n_dirs_, prefix.data());
      kernels.block_offsets({prefix.data(), last_row(), n_dirs_, 0, coordinates_[2].data(), g2}, rule_,
                            table_->data() + r * g2 * n_dirs_, n_dirs_);
    }
  }

  const float* last_row() const { return dirs_.rows.data() + static_cast<std::size_t>(layout_.ndim - 1) * dirs_.stride; }

  // The heights of vertex row (u0, u1) from its leading coordinates, for sorted directions
  // begin .. begin + width - 1.
  void row_prefix(const CubicalRowKernels& kernels, std::size_t u0, std::size_t u1, std::size_t begin, std::size_t width,
                  float* prefix) const {
    const float* rows[2] = {dirs_.rows.data() + begin, dirs_.rows.data() + dirs_.stride + begin};
    const float x[2] = {coordinates_[0][u0], coordinates_[1][u1]};
    kernels.row_prefix(rows, x, layout_.ndim - 1, width, prefix);
  }

  template <class T>
  void count_chunk(const ImageView<T>& image, std::size_t chunk, std::size_t j0, std::size_t width, Acc* hist) const {
    const bool top = layout_.construction == Construction::top;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Absent pixels (zero, or outside the image) lose every maximum "top" takes over the pixels
    // around a cell, and win every maximum "vertex" takes over its corners.
    const double absent = top ? -kInf : kInf;
    const auto value = [&](T pixel) {
      return pixel == T{0} ? absent : std::is_same_v<Acc, double> ? weight_of(pixel) : 1.0;
    };
    Families<double> families;
    const unsigned source = top ? layout_.real : 0;
    const std::size_t g0 = layout_.axis[0].vertices;
    for_each_slab(chunks_of_, chunk, g0, [&](std::size_t u0, std::size_t layers) {
      cancellation_point();
      const std::size_t buffered = layers + kSlabMargin, size = buffered * layout_.layer();
      families.reserve(size, layout_.real);
      fill_pixels(image, layout_, static_cast<std::ptrdiff_t>(u0) - 1, buffered, absent, each_pixel(value), families[source]);
      const CubicalRowKernels& kernels = cubical_row_kernels();
      build_families(layout_, buffered, top, kernels.largest_double, families);
      // From here on a cell outside the complex weighs 0.
      for (unsigned a = 0; a <= layout_.real; ++a) {
        if ((a & ~layout_.real) != 0) continue;
        kernels.zero_where(families[a], size, absent);
      }
      for (const Run& run : dirs_.runs) {
        const std::size_t begin = std::max(run.begin, j0), end = std::min(run.end, j0 + width);
        if (begin < end) count_run(families, u0, layers, run.up, begin, end - begin, j0, hist);
      }
    });
  }

  // The vertices of the slab's rows, for the sorted directions begin .. begin + width - 1 of one
  // sign pattern `up`, counted into the window's histograms (directions from j0 on) by their nets
  // (see for_each_net_piece). The vertices enter each histogram in the order of the grid, so every
  // sum is made in one order whatever the split of the work.
  void count_run(const Families<double>& families, std::size_t u0, std::size_t layers, unsigned up,
                 std::size_t begin, std::size_t width, std::size_t j0, Acc* hist) const {
    const CubicalRowKernels& kernels = cubical_row_kernels();
    const std::size_t g1 = layout_.axis[1].vertices, g2 = layout_.axis[2].vertices;
    float z[kRowPiece + kDirectionPadding] = {};
    const std::int32_t* rows[kRowPiece];
    std::vector<float> prefix(padded_width(width));
    std::size_t prefix_row = std::numeric_limits<std::size_t>::max();
    // The offsets of a piece's vertices, one row per direction.
    constexpr std::size_t kStride = kRowPiece + kDirectionPadding;
    std::vector<std::int32_t> offsets(width * kStride);
    const float* last = last_row() + begin;
    for_each_net_piece<Acc>(layout_, families, u0, layers, std::span<const unsigned>(&up, 1), width,
                            [&](std::size_t u0l, std::size_t u1, const std::uint32_t* kept, const Acc* values,
                                std::size_t count) {
      const std::size_t row = u0l * g1 + u1;
      if (table_) {
        const std::int32_t* vertex_rows = table_->data() + row * g2 * n_dirs_ + begin;
        for (std::size_t e = 0; e < count; ++e) rows[e] = vertex_rows + kept[e] * n_dirs_;
        add_rows(kernels, rows, count, width, 1, values, hist);
        return;
      }
      if (prefix_row != row) {
        row_prefix(kernels, u0l, u1, begin, width, prefix.data());
        prefix_row = row;
      }
      for (std::size_t e = 0; e < count; ++e) {
        z[e] = coordinates_[2][kept[e]];
        rows[e] = offsets.data() + e;
      }
      kernels.entry_offsets({prefix.data(), last, width, begin - j0, z, count}, rule_, offsets.data(), kStride);
      add_rows(kernels, rows, count, width, kStride, values, hist);
    });
  }
  static void add_rows(const CubicalRowKernels& kernels, const std::int32_t* const* rows, std::size_t count,
                       std::size_t width, std::size_t step, const Acc* values, Acc* hist) {
    if constexpr (std::is_same_v<Acc, double>) {
      kernels.add_sum_rows(rows, count, width, step, values, hist);
    } else {
      kernels.add_count_rows(rows, count, width, step, values, hist);
    }
  }

  ExactGrid grid_;
  ThresholdRule rule_;
  std::size_t stride_, width_ = 1, windows_ = 1;
  std::optional<NdArray<std::int32_t>> table_;
};

// The code of a float64 intensity: the number of thresholds below it (compared in double). A value
// v that no float32 holds has the thresholds at or below the float32 just under it below it. (Every
// other pixel type is a float32 value, whose code is its threshold index.)
std::int32_t intensity_code(const ThresholdRule& rule, double v) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float nearest = static_cast<float>(v);
  if (static_cast<double>(nearest) == v) return rule.index(nearest);
  const float below = static_cast<double>(nearest) < v ? nearest : std::nextafter(nearest, -kInf);
  return rule.index(std::nextafter(below, kInf));
}

class ImageEcc final : public ImagePlan<std::int32_t> {
 public:
  ImageEcc(const Pixels& images, const NdArray<float>& lin, Construction c)
      : images_(images),
        n_images_(std::visit([](const auto& a) { return a.extent(0); }, images)),
        shape_(image_shape_of(images)),
        layout_(std::span<const std::uint64_t>(shape_.data(), shape_.size()), c),
        chunks_of_(layout_),
        grid_(lin),
        rule_(grid_) {
    if (cubical_cell_count(shape(), c) > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      fail("a grid of more cells than int32 counts hold");
    }
    if (grid_.size() + 2 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      fail("a grid of 2^31 thresholds or more");
    }
    groups_ = n_images_;
    chunks_ = chunks_of_.count;
  }

  // Slots 0 .. T: the cells entering at each threshold's index; T + 1: cells outside the grid.
  std::size_t partial_bytes() const override { return (grid_.size() + 2) * sizeof(std::int32_t); }
  // About a nanosecond per cell of the grid.
  double seconds() const override {
    return 1e-9 * static_cast<double>(n_images_) * static_cast<double>(cubical_cell_count(shape(), layout_.construction));
  }

  NdArray<std::int32_t> make_output() const override {
    return NdArray<std::int32_t>::uninitialized({n_images_, grid_.size()});
  }

  NdArray<std::int32_t> partial(std::size_t item) const override {
    auto hist = NdArray<std::int32_t>::zeros({grid_.size() + 2});
    std::visit([&](const auto& pixels) { count_chunk(image_view(pixels, item / chunks_, layout_), item % chunks_, hist.data()); },
               images_);
    return hist;
  }

  NdArray<std::int32_t> finish(std::size_t, const NdArray<std::int32_t>& sum) const override {
    auto part = NdArray<std::int32_t>::uninitialized({grid_.size()});
    std::int32_t running = 0;
    for (std::size_t k = 0; k < grid_.size(); ++k) part(k) = running += sum(k);
    return part;
  }

  void place(std::size_t group, const NdArray<std::int32_t>& part, NdArray<std::int32_t>& out) const override {
    std::copy(part.data(), part.data() + part.size(), out.data() + group * part.size());
  }

 private:
  ImageShape shape() const { return {shape_.data(), shape_.size()}; }

  // Codes of 16 bits where they fit: half the memory to stream through, and SSE2 has their
  // minimum and maximum.
  template <class T>
  void count_chunk(const ImageView<T>& image, std::size_t chunk, std::int32_t* hist) const {
    if (grid_.size() + 1 <= static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
      count_codes<std::int16_t>(image, chunk, hist);
    } else {
      count_codes<std::int32_t>(image, chunk, hist);
    }
  }

  template <class Code, class T>
  void count_codes(const ImageView<T>& image, std::size_t chunk, std::int32_t* hist) const {
    const bool top = layout_.construction == Construction::top;
    const auto outside = static_cast<Code>(grid_.size() + 1);
    // Pixels other than float64 are float32 values: a row of them goes through the vector rule.
    const CubicalRowKernels& kernels = cubical_row_kernels();
    const std::size_t row = layout_.axis[2].pixels + kDirectionPadding;
    std::vector<float> values(row, 0.0f);
    std::vector<std::int32_t> codes(row);
    const auto code_row = [&](const T* in, std::ptrdiff_t stride, std::size_t n, Code* out) {
      if constexpr (std::is_same_v<T, double>) {
        for (std::size_t p = 0; p < n; ++p) codes[p] = intensity_code(rule_, in[static_cast<std::ptrdiff_t>(p) * stride]);
      } else {
        for (std::size_t p = 0; p < n; ++p) values[p] = static_cast<float>(in[static_cast<std::ptrdiff_t>(p) * stride]);
        kernels.row_indices(values.data(), n, rule_, codes.data());
      }
      for (std::size_t p = 0; p < n; ++p) out[p] = static_cast<Code>(codes[p]);
    };
    // "top": a cell takes the least code of the pixels that contain it, and cells that no pixel
    // contains take `outside`; "vertex": the largest code of its corners, `outside` when one lies
    // outside the image.
    Combine<Code> least, largest;
    if constexpr (std::is_same_v<Code, std::int16_t>) {
      least = kernels.least_short, largest = kernels.largest_short;
    } else {
      least = kernels.least_int, largest = kernels.largest_int;
    }
    Families<Code> families;
    const unsigned source = top ? layout_.real : 0;
    const std::size_t e1 = layout_.axis[1].stored, e2 = layout_.axis[2].stored, pad1 = layout_.axis[1].pad;
    const std::size_t g1 = layout_.axis[1].vertices, g2 = layout_.axis[2].vertices;
    const std::size_t slots = grid_.size() + 2;
    // Four histograms in turn, so that equal codes in a row do not wait on each other's additions.
    constexpr std::size_t kLanes = 4;
    std::vector<std::int32_t> lanes(kLanes * slots, 0);
    for_each_slab(chunks_of_, chunk, layout_.axis[0].vertices, [&](std::size_t u0, std::size_t layers) {
      cancellation_point();
      const std::size_t buffered = layers + kSlabMargin;
      families.reserve(buffered * layout_.layer(), layout_.real);
      fill_pixels(image, layout_, static_cast<std::ptrdiff_t>(u0) - 1, buffered, outside, code_row, families[source]);
      if (top) {
        build_families(layout_, buffered, true, least, families);
      } else {
        build_families(layout_, buffered, false, largest, families);
      }
      for (unsigned a = 0; a <= layout_.real; ++a) {
        if ((a & ~layout_.real) != 0) continue;
        const std::int32_t sign = std::popcount(a) % 2 == 0 ? 1 : -1;
        for (std::size_t l = 0; l < layers; ++l) {
          for (std::size_t u1 = 0; u1 < g1; ++u1) {
            const Code* cells = families[a] + ((l + kFirstVertexLayer) * e1 + u1 + pad1) * e2 + 1;
            std::size_t t = 0;
            for (; t + kLanes <= g2; t += kLanes) {
              for (std::size_t q = 0; q < kLanes; ++q) lanes[q * slots + static_cast<std::size_t>(cells[t + q])] += sign;
            }
            for (; t < g2; ++t) lanes[static_cast<std::size_t>(cells[t])] += sign;
          }
        }
      }
    });
    for (std::size_t q = 0; q < kLanes; ++q) {
      for (std::size_t k = 0; k < slots; ++k) hist[k] += lanes[q * slots + k];
    }
  }

  const Pixels& images_;
  std::size_t n_images_;
  std::vector<std::uint64_t> shape_;
  Layout layout_;
  Chunks chunks_of_;
  ExactGrid grid_;
  ThresholdRule rule_;
};

}  // namespace

std::uint64_t cubical_vertex_count(ImageShape shape, Construction construction) {
  std::uint64_t count = 1;
  for (std::uint64_t n : shape) count = times(count, construction == Construction::top ? n + 1 : n);
  return count;
}

std::uint64_t cubical_cell_count(ImageShape shape, Construction construction) {
  // Along each axis, the vertices and the edges between them.
  std::uint64_t count = 1;
  for (std::uint64_t n : shape) count = times(count, construction == Construction::top ? 2 * n + 1 : 2 * n - 1);
  return count;
}

NdArray<float> cubical_coordinates(ImageShape shape, Construction construction) {
  const std::size_t ndim = shape.size(), longest = longest_side(shape);
  std::vector<std::vector<float>> axes;
  for (std::uint64_t n : shape) axes.push_back(axis_coordinates(static_cast<std::size_t>(n), longest, construction));
  const std::uint64_t count = cubical_vertex_count(shape, construction);
  auto out = NdArray<float>::uninitialized({count, ndim});
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    // C order: the last axis varies fastest.
    std::size_t rest = i;
    for (std::size_t k = ndim; k-- > 0;) {
      out(i, k) = axes[k][rest % axes[k].size()];
      rest /= axes[k].size();
    }
  }
  return out;
}

template <class Acc>
void add_partial(NdArray<Acc>& sum, const NdArray<Acc>& part) {
  Acc* into = sum.data();
  const Acc* from = part.data();
  for (std::size_t i = 0; i < sum.size(); ++i) into[i] += from[i];
}

template <class Acc, class Out>
std::unique_ptr<ImagePlan<Acc, Out>> cubical_ect_plan(const Pixels& images, const NdArray<float>& v,
                                                      const NdArray<float>& lin, Construction construction) {
  return std::make_unique<CubicalEct<Acc, Out>>(images, v, lin, construction);
}

std::unique_ptr<ImagePlan<std::int32_t>> image_ecc_plan(const Pixels& images, const NdArray<float>& lin,
                                                        Construction construction) {
  return std::make_unique<ImageEcc>(images, lin, construction);
}

template <class Acc, class Out>
NdArray<Out> cubical_ect(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                         Construction construction) {
  return run_plan(*cubical_ect_plan<Acc, Out>(images, v, lin, construction));
}

NdArray<std::int32_t> image_ecc(const Pixels& images, const NdArray<float>& lin, Construction construction) {
  return run_plan(*image_ecc_plan(images, lin, construction));
}

template void add_partial(NdArray<std::int32_t>&, const NdArray<std::int32_t>&);
template void add_partial(NdArray<double>&, const NdArray<double>&);
#define KELVANO_CUBICAL_ECT(Acc, Out)                                                                       \
  template std::unique_ptr<ImagePlan<Acc, Out>> cubical_ect_plan<Acc, Out>(const Pixels&, const NdArray<float>&,   \
                                                                           const NdArray<float>&, Construction); \
  template NdArray<Out> cubical_ect<Acc, Out>(const Pixels&, const NdArray<float>&, const NdArray<float>&, Construction);
KELVANO_CUBICAL_ECT(std::int32_t, std::int32_t)
KELVANO_CUBICAL_ECT(double, double)
KELVANO_CUBICAL_ECT(std::int32_t, float)
KELVANO_CUBICAL_ECT(double, float)
#undef KELVANO_CUBICAL_ECT

}  // namespace kelvano
