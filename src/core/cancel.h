// Cooperative cancellation of long calls. A caller that runs a kernel without the interpreter
// lock opens a CancelScope with a poll; the kernel calls cancellation_point() between pieces of
// its work (each well under 50 ms). Every few tens of milliseconds the point asks the poll, on the
// calling thread only, whether the call must stop; once it must, every point of the call, on
// every worker, throws Cancelled, which the ordered map carries to the calling thread like any
// failure. Outside a scope (every call of the module kelvano, which holds the lock) a point costs
// one thread-local load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>

#include "core/compiler.h"

namespace kelvano {

// Thrown by cancellation_point() once the call must stop; the scope's poll has already recorded
// why (the boundary's poll leaves the interpreter's KeyboardInterrupt set).
class KELVANO_SHARED_TYPE Cancelled : public std::exception {
 public:
  ~Cancelled() override;
  const char* what() const noexcept override;
};

// True when the call must stop. Called on the thread that opened the scope, between pieces of
// its work.
using StopPoll = bool (*)();

// The state one call shares among the threads that work for it.
struct CancelState {
  StopPoll poll;
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point next_poll;
};

namespace cancel_detail {
// The call this thread works for (null outside any scope), and whether it opened the scope.
// Defined in cancel.cpp, so that the common library and the modules share one of each.
extern thread_local CancelState* current;
extern thread_local bool owner;

void check(CancelState& state);
}  // namespace cancel_detail

// Makes this thread's call cancellable by `poll` while the scope lives. Scopes do not nest.
class CancelScope {
 public:
  explicit CancelScope(StopPoll poll);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelState state_;
};

// Lets a worker's item count as part of the call of `state` (null: of no call) while it runs.
class AdoptCancelState {
 public:
  explicit AdoptCancelState(CancelState* state) : saved_(cancel_detail::current) {
    cancel_detail::current = state;
  }
  ~AdoptCancelState() { cancel_detail::current = saved_; }
  AdoptCancelState(const AdoptCancelState&) = delete;
  AdoptCancelState& operator=(const AdoptCancelState&) = delete;

 private:
  CancelState* saved_;
};

// The call this thread works for, to be handed to the items of a map.
inline CancelState* current_cancel_state() { return cancel_detail::current; }

// Throws Cancelled when this thread's call must stop.
inline void cancellation_point() {
  if (CancelState* state = cancel_detail::current) [[unlikely]] cancel_detail::check(*state);
}

// For loops of many small pieces: a cancellation point after every million or so units of work
// (elements read or written, about a millisecond), whatever the size of the pieces.
class PacedCancellation {
 public:
  void done(std::size_t work) {
    work_ += work;
    if (work_ >= kWork) {
      work_ = 0;
      cancellation_point();
    }
  }

 private:
  static constexpr std::size_t kWork = std::size_t{1} << 20;
  std::size_t work_ = 0;
};

}  // namespace kelvano
