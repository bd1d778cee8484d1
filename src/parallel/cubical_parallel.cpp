// The parallel twins of the image and volume transforms: the items of a plan (chunks of an image,
// for a window of directions) on the pool, their partial histograms added in item order on the
// calling thread, exactly as the sequential functions add them. A group of one chunk is finished
// by its item, so that the calling thread only places it.
#include <algorithm>
#include <optional>

#include "ect/cubical.h"
#include "ect/cubical_smooth.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"
#include "parallel/pool.h"

namespace kelvano {

namespace {

template <class Acc, class Out>
NdArray<Out> run_plan_parallel(const ImagePlan<Acc, Out>& plan) {
  // The partials held at once stay within a few hundred MiB.
  constexpr std::size_t kHeldBytes = std::size_t{256} << 20;
  const std::size_t run = std::clamp<std::size_t>(kHeldBytes / std::max<std::size_t>(plan.partial_bytes(), 1),
                                                  pool_workers(), kItemsPerMap);
  const std::size_t n = plan.items(), chunks = plan.chunks(), workers = workers_for(plan.seconds());
  std::optional<NdArray<Out>> out;
  std::optional<NdArray<Acc>> sum;
  // Its pages are faulted in on the workers, not one by one as the parts are placed.
  const auto output = [&]() -> NdArray<Out>& {
    if (!out) {
      out.emplace(plan.make_output());
      zero_on_workers(out->data(), out->bytes());
    }
    return *out;
  };
  std::size_t first = 0;
  do {  // at least one map, even of no item: the first call starts the pool
    const std::size_t count = std::min(run, n - first);
    if (chunks == 1) {
      auto parts = parallel_map(
          count, [&](std::size_t i) { return plan.finish(first + i, plan.partial(first + i)); }, workers);
      for (std::size_t p = 0; p < count; ++p) plan.place(first + p, parts[p], output());
    } else {
      auto partials = parallel_map(count, [&](std::size_t i) { return plan.partial(first + i); }, workers);
      for (std::size_t p = 0; p < count; ++p) {
        const std::size_t item = first + p, chunk = item % chunks;
        if (chunk == 0) {
          sum.emplace(std::move(partials[p]));
        } else {
          add_partial(*sum, partials[p]);
        }
        if (chunk + 1 == chunks) plan.place(item / chunks, plan.finish(item / chunks, *sum), output());
      }
    }
    first += count;
  } while (first < n);
  return std::move(output());
}

}  // namespace

template <class Acc, class Out>
NdArray<Out> cubical_ect_parallel(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                  Construction construction) {
  return run_plan_parallel(*cubical_ect_plan<Acc, Out>(images, v, lin, construction));
}

NdArray<float> cubical_ect_smooth_parallel(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                           Construction construction, bool weighted, float scale) {
  return run_plan_parallel(*cubical_smooth_plan(images, v, lin, construction, weighted, scale));
}

CubicalGradients cubical_ect_smooth_backward_parallel(const Pixels& images, const NdArray<float>& v,
                                                      const NdArray<float>& lin, const NdArray<float>& grad_output,
                                                      Construction construction, bool weighted, float scale,
                                                      bool images_gradient) {
  const auto plan = cubical_backward_plan(images, v, lin, grad_output, construction, weighted, scale, images_gradient);
  const std::size_t workers = workers_for(plan->seconds());
  return run_cubical_backward(*plan, [&](std::size_t n, auto&& item) { return parallel_map(n, item, workers); });
}

NdArray<std::int32_t> image_ecc_parallel(const Pixels& images, const NdArray<float>& lin, Construction construction) {
  return run_plan_parallel(*image_ecc_plan(images, lin, construction));
}

template NdArray<std::int32_t> cubical_ect_parallel<std::int32_t, std::int32_t>(const Pixels&, const NdArray<float>&,
                                                                                const NdArray<float>&, Construction);
template NdArray<double> cubical_ect_parallel<double, double>(const Pixels&, const NdArray<float>&, const NdArray<float>&,
                                                              Construction);
template NdArray<float> cubical_ect_parallel<std::int32_t, float>(const Pixels&, const NdArray<float>&,
                                                                  const NdArray<float>&, Construction);
template NdArray<float> cubical_ect_parallel<double, float>(const Pixels&, const NdArray<float>&, const NdArray<float>&,
                                                            Construction);

}  // namespace kelvano
