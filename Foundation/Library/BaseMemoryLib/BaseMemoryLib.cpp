/*
 * Freestanding string, GUID and memory helpers that work one byte or unit at a time. Strings are
 * walked to their terminator with no length limit, so every input must be terminated. The
 * unaligned reads and writes keep the low byte first regardless of host order. CopyMem and SetMem
 * store through volatile pointers, so each byte store is actually carried out.
 */
#include <Library/BaseMemoryLib.h>

UINTN StrLen(const CHAR16* String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    ++Length;
  }
  return Length;
}

// Returns the difference of the first unequal units, or of the terminators: "ab" against "ac"
// gives 'b' - 'c', that is -1, and equal strings give 0.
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

// Copies the terminator too and returns the position just past it, so a second string can be
// written straight after the first, as BuildAssertRecord does.
CHAR8* AsciiStrCopy(CHAR8* Destination, const CHAR8* Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
  return Destination;
}

// Widens each byte as unsigned, so bytes above 0x7F become 0x0080 to 0x00FF, not negative values;
// returns the start of Destination, unlike AsciiStrCopy.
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
  // When the destination starts inside the source, bytes are copied from the end so each is read
  // before it is overwritten: copying 4 bytes from p to p+1 moves byte 3 first.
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

// Returns the difference of the first unequal bytes, or 0 when all Length bytes match or Length is
// 0.
INTN CompareMem(const void* Left, const void* Right, UINTN Length) {
  const auto* A = static_cast<const UINT8*>(Left);
  const auto* B = static_cast<const UINT8*>(Right);
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (A[Index] != B[Index]) {
      return static_cast<INTN>(A[Index]) - static_cast<INTN>(B[Index]);
    }
  }
  return 0;
}

// Byte by byte, so that the value is the same on any host order and no unaligned access is made.
UINT16 ReadUnaligned16(const void* Buffer) {
  const auto* Bytes = static_cast<const UINT8*>(Buffer);
  // Bytes 0x34, 0x12 give 0x1234.
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}

UINT32 ReadUnaligned32(const void* Buffer) {
  const auto* Bytes = static_cast<const UINT8*>(Buffer);
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) | (static_cast<UINT32>(Bytes[2]) << 16) |
         (static_cast<UINT32>(Bytes[3]) << 24);
}

UINT16 WriteUnaligned16(void* Buffer, UINT16 Value) {
  auto* Bytes = static_cast<UINT8*>(Buffer);
  Bytes[0] = static_cast<UINT8>(Value);
  Bytes[1] = static_cast<UINT8>(Value >> 8);
  return Value;
}

UINT32 WriteUnaligned32(void* Buffer, UINT32 Value) {
  WriteUnaligned16(Buffer, static_cast<UINT16>(Value));
  // The low half goes at Buffer and the high half at Buffer+2, so 0x11223344 is stored as 44 33 22
  // 11.
  WriteUnaligned16(static_cast<UINT8*>(Buffer) + 2, static_cast<UINT16>(Value >> 16));
  return Value;
}

void SetMem(void* Buffer, UINTN Length, UINT8 Value) {
  auto* To = static_cast<volatile UINT8*>(Buffer);
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = Value;
  }
}
