// ConditionQuery: the SMM service that tells whether the platform condition holds that limits unit 1's
// modes, and the platform side that announces a change of it with CapabilityRefreshEvent.
//
//   auto& condition = sim::ConditionQuery::Install(platform, {.queryable = true, .condition = true});
//   condition.SetCondition(false);   // changes the answer and raises CapabilityRefreshEvent
//
// Slot 0 answers CONDITION_QUERY_SUPPORTED while `queryable`; slot 2 fills the 16-byte record (bit 7 of
// byte 10 is the condition), or answers `failure` when that is an error status.
#pragma once

#include <Platform/ConditionQuery.h>

#include <cstddef>
#include <tuple>

namespace sim {

class Platform;

struct ConditionConfig {
  bool queryable = true;
  bool condition = true;
  EFI_STATUS failure = EFI_SUCCESS;  // what slot 2 answers instead of a record, when an error
};

class ConditionQuery {
 public:
  // Throws std::logic_error when another instance lives (the members take no interface argument).
  explicit ConditionQuery(const ConditionConfig& config);
  ~ConditionQuery();
  ConditionQuery(const ConditionQuery&) = delete;
  ConditionQuery& operator=(const ConditionQuery&) = delete;

  // Attaches to the platform and installs the protocol in the SMM database.
  static ConditionQuery& Install(Platform& platform, const ConditionConfig& config);
  static ConditionQuery* Current();

  CONDITION_QUERY_PROTOCOL* Interface() { return &interface_; }
  [[nodiscard]] const ConditionConfig& Config() const { return config_; }
  void Configure(const ConditionConfig& config) { config_ = config; }

  // Sets the condition and, when it changed, raises CapabilityRefreshEvent through the SMM notification
  // services. Returns the number of handlers that ran.
  std::size_t SetCondition(bool condition);

  // The members.
  [[nodiscard]] UINTN Capabilities() const;
  EFI_STATUS Fill(CONDITION_RECORD* record) const;

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(config_, interface_); }

  ConditionConfig config_;
  CONDITION_QUERY_PROTOCOL interface_{};
};

// Raises CapabilityRefreshEvent through the platform's SMM notification services; the number of
// handlers that ran (0 without the services).
std::size_t RaiseCapabilityRefresh();

}  // namespace sim
