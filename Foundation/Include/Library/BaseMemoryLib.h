// Memory and string routines shared by the boot-time and SMM driver libraries. They touch nothing but
// their arguments, so an SMM driver can carry them without the boot-time library's globals.
#pragma once
#include <Uefi/UefiBaseType.h>

// Number of UTF-16 code units before the terminator.
UINTN StrLen(const CHAR16* String);

// Signed difference of the first differing code units; 0 when the strings are equal.
INTN StrCmp(const CHAR16* Left, const CHAR16* Right);

// Number of characters before the terminator.
UINTN AsciiStrLen(const CHAR8* String);

// Copies Source with its terminator and returns the address just past the copied terminator, so that a
// second string can follow the first directly.
CHAR8* AsciiStrCopy(CHAR8* Destination, const CHAR8* Source);

// Widens each byte of Source (terminator included) to a UTF-16 code unit; returns Destination.
CHAR16* AsciiToUnicodeCopy(CHAR16* Destination, const CHAR8* Source);

// All 16 bytes equal.
BOOLEAN CompareGuid(const EFI_GUID* Left, const EFI_GUID* Right);

// Copies Length bytes; safe when the ranges overlap.
void CopyMem(void* Destination, const void* Source, UINTN Length);

void SetMem(void* Buffer, UINTN Length, UINT8 Value);

// Signed difference of the first differing bytes (compared unsigned); 0 when all Length bytes are equal.
INTN CompareMem(const void* Left, const void* Right, UINTN Length);

// Little-endian fields at any alignment: variable data and caller buffers are byte streams. The writes
// return the value written.
UINT16 ReadUnaligned16(const void* Buffer);
UINT32 ReadUnaligned32(const void* Buffer);
UINT16 WriteUnaligned16(void* Buffer, UINT16 Value);
UINT32 WriteUnaligned32(void* Buffer, UINT32 Value);
