// VirtualClock: the one time source of the simulated notebook, in nanoseconds since power-on.
//
//   clock.Now();               // ns since power-on
//   clock.Advance(1'000'000);  // 1 ms passes; deadlines on the way fire in order
//
// Batch mode (tests, scripted runs): Advance jumps at once, so a ten-minute time-out costs nothing.
// Interactive mode: Advance also sleeps in real time, and CatchUp() moves the clock forward to the real
// time elapsed since power-on (used while waiting for a key).
//
// One deadline source (the event system's timers) can be attached: Advance steps the clock to each due
// deadline in turn and lets the source fire there, so periodic timers fire the right number of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sim {

class DeadlineSource {
 public:
  virtual ~DeadlineSource() = default;
  [[nodiscard]] virtual std::optional<std::uint64_t> NextDeadline() const = 0;
  virtual void OnDeadline(std::uint64_t now) = 0;
};

enum class ClockMode { Batch, Interactive };

class VirtualClock {
 public:
  explicit VirtualClock(ClockMode mode = ClockMode::Batch);

  [[nodiscard]] std::uint64_t Now() const { return now_; }
  [[nodiscard]] ClockMode Mode() const { return mode_; }

  void Advance(std::uint64_t nanoseconds);
  // Advance to an absolute time; earlier times change nothing.
  void AdvanceTo(std::uint64_t time);
  // Interactive mode: bring the clock up to the real time elapsed since construction (fires deadlines).
  void CatchUp();

  void SetDeadlineSource(DeadlineSource* source) { source_ = source; }

  // The time, for a platform snapshot.
  struct State {
    std::uint64_t now = 0;
    std::chrono::steady_clock::time_point start;
  };
  [[nodiscard]] State CaptureState() const { return {now_, start_}; }
  void RestoreState(const State& state) {
    now_ = state.now;
    start_ = state.start;
  }

 private:
  ClockMode mode_;
  std::uint64_t now_ = 0;
  std::chrono::steady_clock::time_point start_;
  DeadlineSource* source_ = nullptr;
};

}  // namespace sim
