#include "core/cancel.h"

namespace kelvano {

namespace {

// How often the calling thread asks the poll: often enough that an interrupt takes effect
// within a tenth of a second, seldom enough that asking (which takes the interpreter lock)
// costs nothing measurable.
constexpr std::chrono::milliseconds kPollInterval{20};

}  // namespace

Cancelled::~Cancelled() = default;

const char* Cancelled::what() const noexcept { return "the call was cancelled"; }

CancelScope::CancelScope(StopPoll poll) {
  state_.poll = poll;
  state_.next_poll = std::chrono::steady_clock::now() + kPollInterval;
  cancel_detail::current = &state_;
  cancel_detail::owner = true;
}

CancelScope::~CancelScope() {
  cancel_detail::current = nullptr;
  cancel_detail::owner = false;
}

namespace cancel_detail {

thread_local CancelState* current = nullptr;
thread_local bool owner = false;

void check(CancelState& state) {
  if (state.stop.load(std::memory_order_relaxed)) throw Cancelled();
  if (!owner) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < state.next_poll) return;
  state.next_poll = now + kPollInterval;
  if (state.poll()) {
    state.stop.store(true, std::memory_order_relaxed);
    throw Cancelled();
  }
}

}  // namespace cancel_detail

}  // namespace kelvano
