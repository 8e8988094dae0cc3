// The EFIAPI member tables of the simulated SMM. Each member checks its arguments and forwards to
// Smm::Current(); with no SMM attached they answer EFI_NOT_READY.
#pragma once

#include <Protocol/SmmBase.h>
#include <Protocol/SmmRuntime.h>
#include <Protocol/SmmStatusCode.h>

namespace sim {

void FillSmmBaseProtocol(EFI_SMM_BASE_PROTOCOL& protocol);
void FillSmmSystemTable(EFI_SMM_SYSTEM_TABLE& table);
void FillSmmRuntimeProtocol(EFI_SMM_RUNTIME_PROTOCOL& protocol);
void FillSmmStatusCodeProtocol(EFI_SMM_STATUS_CODE_PROTOCOL& protocol);

}  // namespace sim
