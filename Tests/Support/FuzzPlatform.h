// The simulated platform of a fuzz target: state in memory (no file is read or written), set up once, and
// put back after every input from the snapshot taken when the set-up is done.
//
//   struct Fuzz : sim::testing::FuzzPlatform {
//     Fuzz() { sim::Smm::Install(*platform); ...; Seal(); }
//   };
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     static Fuzz fuzz;
//     const auto restore = fuzz.RestoreAtEnd();
//     ...
//
// The restore comes at the end of the input rather than at the start of the next, so that what an input
// allocates is freed within it: libFuzzer then sees mallocs and frees balance and does not run the input
// again under the leak checker.
#pragma once

#include <memory>

#include "Core/Platform.h"

namespace sim::testing {

class FuzzPlatform {
 public:
  class Restorer {
   public:
    explicit Restorer(FuzzPlatform& owner) : owner_(owner) {}
    ~Restorer() { owner_.Restore(); }
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

   private:
    FuzzPlatform& owner_;
  };

  // Nothing reads a fuzz run's port counters or trace: accesses only reach the devices.
  FuzzPlatform() : platform(InMemory()) { platform->Io().SetRecording(false); }
  virtual ~FuzzPlatform() = default;
  FuzzPlatform(const FuzzPlatform&) = delete;
  FuzzPlatform& operator=(const FuzzPlatform&) = delete;

  // Takes the snapshot every input starts from: the last step of the set-up.
  void Seal() { clean_ = platform->TakeSnapshot(); }
  // Puts the platform back when the returned object goes.
  [[nodiscard]] Restorer RestoreAtEnd() { return Restorer(*this); }
  // What the platform cannot see (a driver's pool on the C heap) is the target's to put back here too.
  virtual void Restore() { platform->Restore(clean_); }

  std::unique_ptr<sim::Platform> platform;

 private:
  static std::unique_ptr<sim::Platform> InMemory() {
    sim::PlatformConfig config;
    config.stateInMemory = true;
    return std::make_unique<sim::Platform>(config);
  }

  sim::PlatformSnapshot clean_;
};

}  // namespace sim::testing
