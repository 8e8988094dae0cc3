// UEFI PCI I/O protocol: one PCI function as a driver sees it, with the copy of its option ROM.
#pragma once
#include <Uefi/UefiBaseType.h>

struct EFI_PCI_IO_PROTOCOL;

// Width picks the unit of each access, and Count units are moved to or from Buffer. For example,
// EfiPciIoWidthUint32 with Count 4 moves 16 bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
};

using EFI_PCI_IO_PROTOCOL_ACCESS = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, void* Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, void* Buffer);
using EFI_PCI_IO_PROTOCOL_UNSUPPORTED = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This);

struct EFI_PCI_IO_PROTOCOL_ACCESS_PAIR {
  EFI_PCI_IO_PROTOCOL_ACCESS Read;
  EFI_PCI_IO_PROTOCOL_ACCESS Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// Each pointer takes 8 bytes. PollMem and PollIo fill 0 to 15, the Mem pair 16 to 31, the Io pair
// 32 to 47 and the Pci pair 48 to 63. Six untyped slots follow at 64 to 111, so GetLocation is at
// 112. Three more slots put RomSize at 144 and RomImage at 152.
struct EFI_PCI_IO_PROTOCOL {
  // Members typed void* are never called through this header; they are there only to keep the
  // later members at their offsets.
  void* PollMem;
  void* PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS_PAIR Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS_PAIR Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  EFI_STATUS(EFIAPI* GetLocation)
  (EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device, UINTN* Function);
  void* Attributes;
  void* GetBarAttributes;
  void* SetBarAttributes;
  // RomImage holds RomSize bytes. Any offset read from the image, including the data-structure
  // pointer at 0x18 plus the offsets below, must stay under RomSize.
  UINT64 RomSize;
  void* RomImage;
};
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);

inline constexpr EFI_GUID gEfiPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// PCI expansion ROM image: header (0xAA55, pointer to the data structure at 0x18) and the data structure.
inline constexpr UINT16 PCI_EXPANSION_ROM_SIGNATURE = 0xAA55;
// The 16-bit value at this image offset locates the data structure from the image start, and the
// DATA offsets below are relative to that structure. If it reads 0x1C, the vendor id lies at image
// + 0x1C + 0x04 = 0x20.
inline constexpr UINT8 PCI_ROM_DATA_POINTER_OFFSET = 0x18;
inline constexpr UINT8 PCI_ROM_DATA_VENDOR_OFFSET = 0x04;
inline constexpr UINT8 PCI_ROM_DATA_DEVICE_OFFSET = 0x06;
inline constexpr UINT8 PCI_ROM_DATA_LENGTH_OFFSET = 0x0A;
// The three class bytes start here, which puts the base class two bytes on, at 0x0F.
inline constexpr UINT8 PCI_ROM_DATA_CLASS_OFFSET = 0x0D;  // interface, sub-class, base class
inline constexpr UINT8 PCI_ROM_DATA_BASE_CLASS_OFFSET = 0x0F;
// A value of 0x40 means 0x40 * 512 = 32768 bytes. The next image in the ROM starts that far past
// this one unless bit 7 of the indicator byte is set.
inline constexpr UINT8 PCI_ROM_DATA_IMAGE_LENGTH_OFFSET = 0x10;  // in 512-byte units
inline constexpr UINT8 PCI_ROM_DATA_CODE_TYPE_OFFSET = 0x14;
inline constexpr UINT8 PCI_ROM_DATA_INDICATOR_OFFSET = 0x15;  // bit 7: last image
// Compare with a UINT32 read at the start of the data structure; the four signature bytes read
// little-endian give this value.
inline constexpr UINT32 PCI_ROM_DATA_SIGNATURE = 0x52494350;  // "PCIR"
