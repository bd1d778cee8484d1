// Single-threaded throughput of the vector exponential and of the kernels' forward and backward
// step loops (src/ect/step_loops.h), per target, against plain loops on the platform's scalar
// expf. Run through exp_bench.py.
//
//   exp_bench [--nodes N] [--rounds R] [--dirs D]
//
// Prints one line per loop and target: the median over R rounds of G elements per second of the
// thread's CPU time. The contenders alternate within each round, so a slow moment of a shared
// machine hits all alike.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ect/step_loops.h"
#include "simd/cpu.h"
#include "testing/exp_arrays.h"

namespace kelvano::bench {

namespace {

// The step on the platform's scalar expf, each operation rounded in the kernels' order.
float expf_step(float t, float h, float scale) { return 1.0f / (std::exp((-(t - h)) * scale) + 1.0f); }

// The kernels' forward loop written plainly on expf (one object, double sums laid out
// [dir][threshold]).
void forward_expf(const NodeSteps& w) {
  for (std::size_t i = 0; i < w.nodes; ++i) {
    const float* h = w.nh + i * w.dirs;
    for (std::size_t j = 0; j < w.dirs; ++j) {
      double* o = w.sums + j * w.thresholds;
      for (std::size_t k = 0; k < w.thresholds; ++k) o[k] = o[k] + expf_step(w.lin[k], h[j], w.scale);
    }
  }
}

// The backward loop likewise.
void backward_expf(const NodeSlopes& w) {
  for (std::size_t i = 0; i < w.nodes; ++i) {
    const float* h = w.nh + i * w.dirs;
    for (std::size_t j = 0; j < w.dirs; ++j) {
      float acc = 0.0f;
      for (std::size_t k = 0; k < w.thresholds; ++k) {
        const float s = expf_step(w.lin[k], h[j], w.scale);
        acc = acc + (((1.0f - s) * s) * (-w.scale)) * w.grad_output[k * w.dirs + j];
      }
      w.grad[i * w.dirs + j] = acc;
    }
  }
}

// The CPU time of this thread: on a shared machine the wall clock also counts the time other
// processes hold the core, which differs from one contender to the next.
double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void exp_expf(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

struct Contender {
  std::string loop, name;
  std::function<void()> run;
  double elements;
  std::vector<double> rates;
};

}  // namespace
}  // namespace kelvano::bench

int main(int argc, char** argv) {
  using namespace kelvano;
  using namespace kelvano::bench;
  std::size_t nodes = 2048, rounds = 15, dirs = 64;
  const std::size_t thresholds = 64;
  for (int a = 1; a + 1 < argc; a += 2) {
    if (!std::strcmp(argv[a], "--nodes")) nodes = std::strtoull(argv[a + 1], nullptr, 10);
    if (!std::strcmp(argv[a], "--rounds")) rounds = std::strtoull(argv[a + 1], nullptr, 10);
    if (!std::strcmp(argv[a], "--dirs")) dirs = std::strtoull(argv[a + 1], nullptr, 10);
  }

  // Heights in the unit ball's range and 64 thresholds on [-1, 1] at scale 50, as in the
  // point-cloud workload: the exponent x = -(t - h) * 50 spans about [-100, 100].
  std::mt19937 gen(20261215);
  std::uniform_real_distribution<float> height(-1.0f, 1.0f);
  std::vector<float> nh(nodes * dirs), lin(thresholds), upstream(thresholds * dirs),
      grad(nodes * dirs);
  std::vector<double> out(dirs * thresholds);
  for (auto& h : nh) h = height(gen);
  for (auto& g : upstream) g = height(gen);
  for (std::size_t k = 0; k < thresholds; ++k) lin[k] = -1.0f + 2.0f * k / (thresholds - 1);
  const std::vector<std::int64_t> one_object(nodes, 0);
  const auto row = static_cast<std::ptrdiff_t>(dirs);
  NdArray<float> lin_array = NdArray<float>::uninitialized({thresholds});
  std::copy(lin.begin(), lin.end(), lin_array.data());
  const OwnedThresholdBounds bounds(lin_array);
  const NodeSteps forward{nh.data(), row, one_object.data(), nullptr, lin.data(), bounds.get(), out.data(), nodes, thresholds, dirs, 50.0f, StepTerm::step};
  const NodeSlopes backward{nh.data(), row, one_object.data(), lin.data(), bounds.get(), upstream.data(), 0, row,
                            grad.data(), nodes, thresholds, dirs, 50.0f, SlopeTerm::step};

  // exp alone: 4096 arguments (in L1) drawn from the same range, evaluated nodes times over.
  std::vector<float> x(4096), y(4096);
  std::uniform_real_distribution<float> argument(-100.0f, 100.0f);
  for (auto& v : x) v = argument(gen);
  const std::size_t repeats = nodes;

  std::vector<Contender> contenders;
  auto exp_run = [&](auto fn) {
    return [&, fn] {
      for (std::size_t r = 0; r < repeats; ++r) fn(x.data(), y.data(), x.size());
    };
  };
  const double steps = double(nodes * thresholds * dirs);
  contenders.push_back({"exp", "expf", exp_run(exp_expf), double(repeats * x.size()), {}});
  contenders.push_back({"fwd", "expf", [&] { forward_expf(forward); }, steps, {}});
  contenders.push_back({"bwd", "expf", [&] { backward_expf(backward); }, steps, {}});
  for (const Isa isa : kIsas) {
    if (!cpu_supports(isa)) continue;
    const auto exp_of = [isa](const float* in, float* out, std::size_t n) { exp_floats(isa, in, out, n); };
    contenders.push_back({"exp", isa_name(isa), exp_run(exp_of), double(repeats * x.size()), {}});
    const StepLoops* loops = &step_loops(isa);
    contenders.push_back({"fwd", isa_name(isa), [&, loops] { loops->node_steps(forward); }, steps, {}});
    contenders.push_back({"bwd", isa_name(isa), [&, loops] { loops->node_slopes(backward); }, steps, {}});
  }

  // The loops of all targets must leave the same bits (the benchmark's own sanity check).
  std::vector<double> first_out;
  std::vector<float> first_grad;
  bool identical = true;
  for (const Isa isa : kIsas) {
    if (!cpu_supports(isa)) continue;
    std::fill(out.begin(), out.end(), 0.0);
    step_loops(isa).node_steps(forward);
    step_loops(isa).node_slopes(backward);
    if (first_out.empty()) first_out = out, first_grad = grad;
    identical = identical && std::memcmp(first_out.data(), out.data(), out.size() * sizeof(double)) == 0 &&
                std::memcmp(first_grad.data(), grad.data(), grad.size() * sizeof(float)) == 0;
  }

  for (std::size_t round = 0; round < rounds; ++round) {
    for (auto& c : contenders) {
      std::fill(out.begin(), out.end(), 0.0);
      const double start = thread_seconds();
      c.run();
      c.rates.push_back(c.elements / (thread_seconds() - start) / 1e9);
    }
  }
  double expf_rate[3] = {0, 0, 0};
  std::printf("%-5s %-9s %12s %10s\n", "loop", "target", "G elem/s", "vs expf");
  for (auto& c : contenders) {
    std::nth_element(c.rates.begin(), c.rates.begin() + c.rates.size() / 2, c.rates.end());
    const double median = c.rates[c.rates.size() / 2];
    const int which = c.loop == "exp" ? 0 : c.loop == "fwd" ? 1 : 2;
    if (c.name == "expf") expf_rate[which] = median;
    std::printf("%-5s %-9s %12.3f %9.1fx\n", c.loop.c_str(), c.name.c_str(), median, median / expf_rate[which]);
  }
  // Keep the results alive.
  double sink = 0;
  for (double v : out) sink += v;
  for (float v : y) sink += std::isfinite(v) ? v : 0.0f;
  std::printf("(checksum %g; %zu nodes x %zu thresholds x %zu directions, scale 50)\n", sink, nodes, thresholds, dirs);
  std::printf("loop results of all targets identical: %s\n", identical ? "yes" : "NO");
  return identical ? 0 : 1;
}
