// SMI request dispatcher: routes requests that outside callers raise by software SMI to the SMM handler
// registered for the request's code pair, and vets the caller buffers those requests name.
#pragma once
#include <Uefi/UefiBaseType.h>

// The request record (36 bytes) as a handler sees it. The dispatcher owns the first four bytes (the code
// pair that picked the handler); handlers read Sub, Unit, In1 and In2 and write Out0 to Out3.
struct SMI_REQUEST_RECORD {
  UINT16 Class;   // code pair, first half (dispatcher's)
  UINT16 Select;  // code pair, second half (dispatcher's)
  UINT8 Sub;
  UINT8 Unit;
  UINT16 Reserved1;
  UINT32 In1;
  UINT32 In2;
  UINT32 Reserved2;
  UINT32 Out0;
  UINT32 Out1;
  UINT32 Out2;
  UINT32 Out3;
};
static_assert(sizeof(SMI_REQUEST_RECORD) == 36);
static_assert(__builtin_offsetof(SMI_REQUEST_RECORD, Sub) == 4);
static_assert(__builtin_offsetof(SMI_REQUEST_RECORD, In1) == 8);
static_assert(__builtin_offsetof(SMI_REQUEST_RECORD, In2) == 12);
static_assert(__builtin_offsetof(SMI_REQUEST_RECORD, Out0) == 20);
static_assert(__builtin_offsetof(SMI_REQUEST_RECORD, Out3) == 32);

using SMI_REQUEST_HANDLER = void(EFIAPI*)(SMI_REQUEST_RECORD* Request);

struct SMI_REQUEST_DISPATCHER_PROTOCOL {
  // Slot 0: Handler serves requests of class Class whose select lies in [SelectFirst, SelectLast].
  EFI_STATUS(EFIAPI* RegisterRequestHandler)
  (UINT32 Class, UINT32 SelectFirst, UINT32 SelectLast, SMI_REQUEST_HANDLER Handler);
  void* Reserved[4];  // slots 1 to 4
  // Slot 5: TRUE, with *Buffer the usable pointer, when Size bytes at Address lie in memory the caller
  // owns and outside SMRAM. Size 0 asks for the buffer that a UINT32 length at Address announces (the
  // length itself and as many bytes after it).
  BOOLEAN(EFIAPI* CheckCallerBuffer)(UINT32 Address, void** Buffer, UINT32 Size);
};
static_assert(__builtin_offsetof(SMI_REQUEST_DISPATCHER_PROTOCOL, CheckCallerBuffer) == 5 * 8);

inline constexpr EFI_GUID gSmiRequestDispatcherProtocolGuid = {
    0x50A475E9, 0x29F2, 0x4633, {0xA9, 0xFD, 0x1D, 0x4C, 0xD2, 0x9A, 0xBF, 0xB6}};
