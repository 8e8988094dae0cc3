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
  // A deadline handler may advance the clock itself (a notify function that stalls); each step re-reads
  // the next deadline, so nested advances simply carry the clock further.
  while (now_ < time) {
    std::optional<std::uint64_t> deadline = source_ != nullptr ? source_->NextDeadline() : std::nullopt;
    const std::uint64_t step = deadline.has_value() && *deadline < time ? std::max(*deadline, now_) : time;
    if (mode_ == ClockMode::Interactive && step > now_) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(step - now_));
    }
    now_ = std::max(now_, step);
    if (deadline.has_value() && *deadline <= now_ && source_ != nullptr) {
      source_->OnDeadline(now_);
    }
  }
  // Deadlines that fall exactly on the target.
  while (source_ != nullptr) {
    std::optional<std::uint64_t> deadline = source_->NextDeadline();
    if (!deadline.has_value() || *deadline > now_) {
      break;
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
