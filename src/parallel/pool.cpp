// The worker pool is the compiler's OpenMP runtime (GCC's libgomp, or LLVM's libomp with Clang):
// its workers, its sizing (OMP_NUM_THREADS, or one worker per logical processor) and its dynamic
// scheduling. The module sets nothing of its own.
#include "parallel/pool.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/cancel.h"
#include "core/failure.h"
#include "core/huge_pages.h"
#include "core/integers.h"

namespace kelvano::pool_detail {

namespace {

// GCC's OpenMP runtime hangs in a child process forked after the parent ran a parallel region:
// the child inherits the runtime's record of the parent's workers but none of their threads. The
// region may be another library's (PyTorch's bundled runtime is the same one), so whether a
// region ran cannot be known here: every child forked after this library loaded (and any process
// forked from it) runs every map on the calling thread. That gives the same results, because no
// result depends on the worker that computes an item. This file is part of the one shared
// library that both extension modules load, so the mark is process-wide.
//
// Module calls may run concurrently (kelvano_shapes releases the interpreter lock), so the flag
// is atomic; the fork handler sets it in a child that has a single thread.
std::atomic<bool> forked_child{false};

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

// The fork handler is registered when the library loads, with either module, before anything
// else of the process can fork a child that uses it.
const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;

// Creates the runtime's workers on the first call that maps, even when that call's map is too
// small to use them. A function-local static is initialised once even when threads race.
void start_pool() {
  static const bool started = [] {
    if (!fork_handler_registered) {
      fail("the worker pool cannot start: its fork handler could not be registered");
    }
    // GCC drops an empty region; the barrier keeps this one.
#pragma omp parallel
    {
#pragma omp barrier
    }
    return true;
  }();
  (void)started;
}

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

}  // namespace

void run_items(std::size_t n, ItemBody body, void* context, std::size_t workers) {
  if (in_forked_child()) {
    for (std::size_t i = 0; i < n; ++i) body(context, i);
    return;
  }
  start_pool();
  const auto available = static_cast<std::size_t>(omp_get_max_threads());
  const int team = static_cast<int>(std::min({n, workers == 0 ? available : workers, available}));
  if (team < 2) {
    for (std::size_t i = 0; i < n; ++i) body(context, i);
    return;
  }
  // Every item works for the caller's call, whichever worker runs it: it stops when the call is
  // cancelled.
  CancelState* const call = current_cancel_state();
  // Only the calling thread asks whether the call must stop, at the cancellation points of the
  // items it runs. When it has no item left (or got none: a map of fewer items than workers)
  // while others still run, it keeps asking until the last item has finished, instead of waiting
  // in the runtime's barrier where no signal is seen.
  // It spins for the first millisecond (most items end within it), then sleeps between looks, so
  // as not to take a core from the workers.
  std::atomic<std::size_t> finished{0};
  // Workers can be slowed by other processes, so an idle worker takes the next item rather than
  // waiting on a fixed share.
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(dynamic) nowait
    for (std::size_t i = 0; i < n; ++i) {
      const AdoptCancelState adopted(call);
      body(context, i);
      finished.fetch_add(1, std::memory_order_release);
    }
    if (call != nullptr && cancel_detail::owner) {
      const auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (finished.load(std::memory_order_acquire) < n) {
        try {
          cancellation_point();
        } catch (const Cancelled&) {
          // The stop is recorded: the running items throw at their next point.
        }
        if (std::chrono::steady_clock::now() < spin_until) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
  }
  // The stop was recorded while no item was left to see it: the call ends here all the same.
  if (call != nullptr && call->stop.load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace kelvano::pool_detail

namespace kelvano {

std::size_t pool_workers() {
  if (pool_detail::in_forked_child()) return 1;
  return static_cast<std::size_t>(omp_get_max_threads());
}

std::size_t workers_for(double seconds) {
  constexpr double kSecondsPerWorker = 250e-6;
  if (!(seconds > kSecondsPerWorker)) return 1;  // NaN too
  const double wanted = std::ceil(seconds / kSecondsPerWorker);
  const std::size_t most = pool_workers();
  return wanted >= static_cast<double>(most) ? most : static_cast<std::size_t>(wanted);
}

namespace {

// Runs fill(begin, end) over [0, bytes) of `to` in pieces shared out among the workers. A piece is
// at least a huge page, so that a worker's share outweighs waking the workers, and pieces end on
// huge-page boundaries of the destination, so that no page is faulted by two workers at once.
template <class Fill>
void share_bytes(void* to, std::size_t bytes, Fill fill) {
  constexpr std::size_t kMinPiece = kHugePage;
  const std::size_t pieces = std::min(pool_workers(), bytes / kMinPiece);
  if (pieces < 2) {
    fill(std::size_t{0}, bytes);
    return;
  }
  // Piece i ends at first_end + i * piece (the last at `bytes`); the first is the one cut short
  // to put the others on page boundaries.
  struct Share {
    Fill& fill;
    std::size_t bytes, piece, first_end;

    std::size_t end(std::size_t i) const { return std::min(bytes, first_end + i * piece); }
  };
  const std::size_t piece = huge_page_ceil(bytes / pieces);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(to);
  const std::size_t first_end = huge_page_floor(address + piece) - address;
  Share share{fill, bytes, piece, first_end};
  // The first piece may already reach past the end (its end rounds down to a huge page).
  const std::size_t n = bytes > first_end ? ceil_div(bytes - first_end, piece) + 1 : 1;
  pool_detail::run_items(
      n,
      [](void* context, std::size_t i) noexcept {
        const auto& s = *static_cast<const Share*>(context);
        s.fill(i == 0 ? 0 : s.end(i - 1), s.end(i));
      },
      &share);
}

}  // namespace

void copy_on_workers(void* to, const void* from, std::size_t bytes) {
  char* out = static_cast<char*>(to);
  const char* in = static_cast<const char*>(from);
  share_bytes(to, bytes, [out, in](std::size_t begin, std::size_t end) { std::memcpy(out + begin, in + begin, end - begin); });
}

void zero_on_workers(void* to, std::size_t bytes) {
  char* out = static_cast<char*>(to);
  share_bytes(to, bytes, [out](std::size_t begin, std::size_t end) { std::memset(out + begin, 0, end - begin); });
}

}  // namespace kelvano
