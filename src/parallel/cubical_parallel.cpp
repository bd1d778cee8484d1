// The parallel twins of the image and volume transforms: the items of a plan (chunks of an image,
// for a window of directions) on the pool, their partial histograms added in item order on the
// calling thread, exactly as the sequential functions add them. A group of one chunk is finished
// by its item, so that the calling thread only places it.
#include <algorithm>
#include <optional>

#include "ect/cubical.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"
#include "parallel/pool.h"

namespace kelvano {

namespace {

template <class Acc>
NdArray<Acc> run_plan_parallel(const ImagePlan<Acc>& plan) {
  // The partials held at once stay within a few hundred MiB.
  constexpr std::size_t kHeldBytes = std::size_t{256} << 20;
  const std::size_t run = std::clamp<std::size_t>(kHeldBytes / std::max<std::size_t>(plan.partial_bytes(), 1),
                                                  pool_workers(), kItemsPerMap);
  const std::size_t n = plan.items(), chunks = plan.chunks();
  std::optional<NdArray<Acc>> out, sum;
  std::size_t first = 0;
  do {  // at least one map, even of no item: the first call starts the pool
    const std::size_t count = std::min(run, n - first);
    auto partials = parallel_map(count, [&](std::size_t i) {
      return chunks == 1 ? plan.finish(first + i, plan.partial(first + i)) : plan.partial(first + i);
    });
    if (!out) {
      out.emplace(plan.make_output());
      // Its pages are faulted in on the workers, not one by one as the parts are placed.
      zero_on_workers(out->data(), out->bytes());
    }
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t item = first + p, chunk = item % chunks;
      if (chunks == 1) {
        plan.place(item, partials[p], *out);
        continue;
      }
      if (chunk == 0) {
        sum.emplace(std::move(partials[p]));
      } else {
        add_partial(*sum, partials[p]);
      }
      if (chunk + 1 == chunks) plan.place(item / chunks, plan.finish(item / chunks, *sum), *out);
    }
    first += count;
  } while (first < n);
  return std::move(*out);
}

}  // namespace

template <class Acc>
NdArray<Acc> cubical_ect_parallel(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                  Construction construction) {
  return run_plan_parallel(*cubical_ect_plan<Acc>(images, v, lin, construction));
}

NdArray<std::int32_t> image_ecc_parallel(const Pixels& images, const NdArray<float>& lin, Construction construction) {
  return run_plan_parallel(*image_ecc_plan(images, lin, construction));
}

template NdArray<std::int32_t> cubical_ect_parallel(const Pixels&, const NdArray<float>&, const NdArray<float>&,
                                                    Construction);
template NdArray<double> cubical_ect_parallel(const Pixels&, const NdArray<float>&, const NdArray<float>&,
                                              Construction);

}  // namespace kelvano
