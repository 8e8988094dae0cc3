#include "Core/VirtualClock.h"

#include <algorithm>
#include <thread>

namespace sim {

VirtualClock::VirtualClock(ClockMode mode) : mode_(mode), start_(std::chrono::steady_clock::now()) {}

void VirtualClock::Advance(std::uint64_t nanoseconds) {
  const std::uint64_t target = now_ + nanoseconds < now_ ? UINT64_MAX : now_ + nanoseconds;
  AdvanceTo(target);
}

void VirtualClock::AdvanceTo(std::uint64_t time) {
  // Deadlines up to the target fire in order, those exactly on it included. A deadline handler may
  // advance the clock itself (a notify function that stalls); each step re-reads the next deadline, so
  // nested advances simply carry the clock further.
  for (;;) {
    const std::uint64_t limit = std::max(time, now_);
    const std::optional<std::uint64_t> deadline = source_ != nullptr ? source_->NextDeadline() : std::nullopt;
    const bool fires = deadline.has_value() && *deadline <= limit;
    const std::uint64_t step = fires ? std::max(*deadline, now_) : limit;
    if (mode_ == ClockMode::Interactive && step > now_) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(step - now_));
    }
    now_ = step;
    if (!fires) {
      return;
    }
    source_->OnDeadline(now_);
  }
}

void VirtualClock::CatchUp() {
  if (mode_ != ClockMode::Interactive) {
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  const auto real = static_cast<std::uint64_t>(elapsed.count());
  if (real > now_) {
    const ClockMode saved = mode_;
    mode_ = ClockMode::Batch;  // the time has already passed: do not sleep it again
    AdvanceTo(real);
    mode_ = saved;
  }
}

}  // namespace sim
