// EFI_SMM_STATUS_CODE_PROTOCOL: SMM status codes go to the platform's listener, marked as from SMM.
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmThunks.h"
#include "Core/StatusCodeListener.h"

namespace sim {
namespace {

__attribute__((noinline)) EFI_STATUS EFIAPI ReportStatusCode(EFI_SMM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE type,
                                                             EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                                             const EFI_GUID* callerId, EFI_STATUS_CODE_DATA* data) {
  Smm* smm = Smm::CurrentOrNull();
  if (smm == nullptr) {
    return EFI_NOT_READY;
  }
  return smm->Owner().StatusCodes().Report(type, value, instance, callerId, data, /*fromSmm=*/true,
                                           __builtin_return_address(0));
}

}  // namespace

void FillSmmStatusCodeProtocol(EFI_SMM_STATUS_CODE_PROTOCOL& protocol) { protocol.ReportStatusCode = ReportStatusCode; }

}  // namespace sim
