/*
 * Provides the SMM condition query. Only one instance may live, and it is recorded in gCurrent,
 * because the protocol's slots carry no interface pointer and the thunks can reach the instance
 * only through that global. Install builds it in the platform and installs its interface in the
 * SMM database; SetCondition changes the answer and raises the refresh event.
 */
#include "ConditionQuery.h"

#include <Guid/CapabilityRefreshEvent.h>

#include <cstring>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "SmmNotifyServices.h"

namespace sim {
namespace {

// Set by the constructor and cleared by the destructor; while it is null the thunks answer 0 and
// EFI_NOT_READY.
ConditionQuery* gCurrent = nullptr;

UINTN EFIAPI CapabilitiesThunk() { return gCurrent != nullptr ? gCurrent->Capabilities() : 0; }

EFI_STATUS EFIAPI FillThunk(UINTN, UINTN, CONDITION_RECORD* record) {
  return gCurrent != nullptr ? gCurrent->Fill(record) : EFI_NOT_READY;
}

}  // namespace

ConditionQuery::ConditionQuery(const ConditionConfig& config) : config_(config) {
  if (gCurrent != nullptr) {
    throw std::logic_error("a condition query already exists");
  }
  interface_.GetCapabilities = CapabilitiesThunk;
  interface_.GetCondition = FillThunk;
  gCurrent = this;
}

ConditionQuery::~ConditionQuery() { gCurrent = nullptr; }

ConditionQuery& ConditionQuery::Install(Platform& platform, const ConditionConfig& config) {
  auto& query = platform.Emplace<ConditionQuery>(config);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.Get<Smm>().Database().Install(&handle, gConditionQueryProtocolGuid, &query.interface_,
                                                       "ConditionQuery"))) {
    throw std::runtime_error("cannot install the condition query");
  }
  return query;
}

ConditionQuery* ConditionQuery::Current() { return gCurrent; }

UINTN ConditionQuery::Capabilities() const { return config_.queryable ? CONDITION_QUERY_SUPPORTED : 0; }

EFI_STATUS ConditionQuery::Fill(CONDITION_RECORD* record) const {
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A configured error status is returned before the record is touched, so the caller's record
  // keeps its old contents.
  if (EFI_ERROR(config_.failure)) {
    return config_.failure;
  }
  // The record is zeroed first, so the condition flag is the only bit that can be set in it.
  std::memset(record, 0, sizeof(*record));
  record->Flags = config_.condition ? CONDITION_RECORD_CONDITION : 0;
  return EFI_SUCCESS;
}

std::size_t ConditionQuery::SetCondition(bool condition) {
  // An unchanged condition raises no event and returns 0.
  if (config_.condition == condition) {
    return 0;
  }
  config_.condition = condition;
  return RaiseCapabilityRefresh();
}

std::size_t RaiseCapabilityRefresh() {
  SmmNotifyServices* notify = SmmNotifyServices::Current();
  return notify != nullptr ? notify->Raise(gCapabilityRefreshEventGuid) : 0;
}

}  // namespace sim
