// Framework SMM status-code protocol.
#pragma once
#include <Protocol/StatusCode.h>

// Takes the same arguments as EFI_REPORT_STATUS_CODE plus This. Data can point to a record laid
// out as the debug or assert records whose offsets StatusCode.h gives.
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_SMM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE Type,
                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                       EFI_STATUS_CODE_DATA* Data);
};

inline constexpr EFI_GUID gEfiSmmStatusCodeProtocolGuid = {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
