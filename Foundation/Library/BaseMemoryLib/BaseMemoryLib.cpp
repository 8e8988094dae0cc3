#include <Library/BaseMemoryLib.h>

UINTN StrLen(const CHAR16* String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    ++Length;
  }
  return Length;
}

INTN StrCmp(const CHAR16* Left, const CHAR16* Right) {
  while (*Left != 0 && *Left == *Right) {
    ++Left;
    ++Right;
  }
  return static_cast<INTN>(*Left) - static_cast<INTN>(*Right);
}

UINTN AsciiStrLen(const CHAR8* String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    ++Length;
  }
  return Length;
}

CHAR8* AsciiStrCopy(CHAR8* Destination, const CHAR8* Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
  return Destination;
}

CHAR16* AsciiToUnicodeCopy(CHAR16* Destination, const CHAR8* Source) {
  CHAR16* To = Destination;
  while ((*To++ = static_cast<UINT8>(*Source++)) != 0) {
  }
  return Destination;
}

BOOLEAN CompareGuid(const EFI_GUID* Left, const EFI_GUID* Right) {
  const auto* A = reinterpret_cast<const UINT8*>(Left);
  const auto* B = reinterpret_cast<const UINT8*>(Right);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

void CopyMem(void* Destination, const void* Source, UINTN Length) {
  auto* To = static_cast<volatile UINT8*>(Destination);
  const auto* From = static_cast<const UINT8*>(Source);
  if (To > From && To < From + Length) {
    while (Length-- > 0) {
      To[Length] = From[Length];
    }
    return;
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = From[Index];
  }
}

void SetMem(void* Buffer, UINTN Length, UINT8 Value) {
  auto* To = static_cast<volatile UINT8*>(Buffer);
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = Value;
  }
}
