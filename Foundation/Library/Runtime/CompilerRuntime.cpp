// The few routines a compiler may call on its own in freestanding code (block copies and fills).
// Linked into every driver image on both targets; the drivers themselves use the library routines.
#include <Uefi/UefiBaseType.h>

extern "C" {
void* memcpy(void* Destination, const void* Source, UINTN Length) {
  auto* To = static_cast<volatile UINT8*>(Destination);
  const auto* From = static_cast<const UINT8*>(Source);
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = From[Index];
  }
  return Destination;
}

void* memmove(void* Destination, const void* Source, UINTN Length) {
  auto* To = static_cast<volatile UINT8*>(Destination);
  const auto* From = static_cast<const UINT8*>(Source);
  if (To > From && To < From + Length) {
    while (Length-- > 0) {
      To[Length] = From[Length];
    }
  } else {
    for (UINTN Index = 0; Index < Length; ++Index) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}

void* memset(void* Buffer, int Value, UINTN Length) {
  auto* To = static_cast<volatile UINT8*>(Buffer);
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Buffer;
}

int memcmp(const void* Left, const void* Right, UINTN Length) {
  const auto* A = static_cast<const UINT8*>(Left);
  const auto* B = static_cast<const UINT8*>(Right);
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (A[Index] != B[Index]) {
      return static_cast<int>(A[Index]) - static_cast<int>(B[Index]);
    }
  }
  return 0;
}
}
