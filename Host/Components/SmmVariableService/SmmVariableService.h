// SMM variable service: the UEFI variables as SMM code reaches them, over the platform's one
// VariableStore, so a variable written in SMM is what boot-time code and Linux tools read.
//
//   sim::SmmVariableService::Install(platform);   // SMM protocol database
#pragma once

#include <Platform/SmmVariableService.h>

#include <tuple>

namespace sim {

class Platform;
class VariableStore;

class SmmVariableService {
 public:
  // Throws std::logic_error when another instance lives (the members take no interface argument).
  explicit SmmVariableService(VariableStore& store);
  ~SmmVariableService();
  SmmVariableService(const SmmVariableService&) = delete;
  SmmVariableService& operator=(const SmmVariableService&) = delete;

  static SmmVariableService& Install(Platform& platform);
  static SmmVariableService* Current();

  SMM_VARIABLE_SERVICE_PROTOCOL* Interface() { return &interface_; }
  VariableStore& Store() { return store_; }

 private:
  friend class FieldSnapshot;
  // For platform snapshots: the interface is all it holds.
  auto SnapshotFields() { return std::tie(interface_); }

  VariableStore& store_;
  SMM_VARIABLE_SERVICE_PROTOCOL interface_;
};

}  // namespace sim
