// PCI configuration access through configuration mechanism #1 (CONFIG_ADDRESS at 0xCF8, data at
// 0xCFC..0xCFF) and the walk over present functions with its class and id searches. Used at boot time and
// inside SMI handlers, where no PCI protocol exists, so it reaches the ports directly and keeps no state.
#pragma once
#include <Uefi/UefiBaseType.h>

// Bus in bits 23:16, device in 15:11, function in 10:8; bits 31:24 and 7:0 are zero in a valid address.
typedef UINT32 PciFunctionAddress;

inline constexpr PciFunctionAddress PCI_NO_FUNCTION = 0xFFFFFFFFu;
inline constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
inline constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;

constexpr PciFunctionAddress PciAddress(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (static_cast<UINT32>(Bus) << 16) | (static_cast<UINT32>(Device & 0x1F) << 11) |
         (static_cast<UINT32>(Function & 0x7) << 8);
}
constexpr UINT8 PciAddressBus(PciFunctionAddress Address) { return static_cast<UINT8>(Address >> 16); }
constexpr UINT8 PciAddressDevice(PciFunctionAddress Address) { return static_cast<UINT8>((Address >> 11) & 0x1F); }
constexpr UINT8 PciAddressFunction(PciFunctionAddress Address) { return static_cast<UINT8>((Address >> 8) & 0x7); }

// The value written to CONFIG_ADDRESS for one access: enable bit, the function, the register's dword.
constexpr UINT32 PciConfigAddressValue(PciFunctionAddress Address, UINT8 Register) {
  return 0x80000000u | (Address & 0x00FFFF00u) | (Register & 0xFCu);
}

// Standard header registers the searches read.
inline constexpr UINT8 PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINT8 PCI_DEVICE_ID_OFFSET = 0x02;
inline constexpr UINT8 PCI_COMMAND_OFFSET = 0x04;
inline constexpr UINT8 PCI_CLASS_CODE_OFFSET = 0x08;  // revision 7:0, interface 15:8, sub 23:16, base 31:24
inline constexpr UINT8 PCI_SUB_CLASS_OFFSET = 0x0A;
inline constexpr UINT8 PCI_BASE_CLASS_OFFSET = 0x0B;
inline constexpr UINT8 PCI_SECONDARY_BUS_OFFSET = 0x19;
inline constexpr UINT8 PCI_SUBORDINATE_BUS_OFFSET = 0x1A;
inline constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;
inline constexpr UINT8 PCI_SUBCLASS_P2P = 0x04;
inline constexpr UINT8 PCI_ANY_CLASS = 0xFF;
inline constexpr UINT16 PCI_ANY_ID = 0xFFFF;

// Register accessors. Bits 7:0 of the address are ignored; 16-bit accesses are made at even registers and
// 32-bit ones at registers divisible by 4.
UINT8 PciConfigRead8(PciFunctionAddress Address, UINT8 Register);
UINT16 PciConfigRead16(PciFunctionAddress Address, UINT8 Register);
UINT32 PciConfigRead32(PciFunctionAddress Address, UINT8 Register);
void PciConfigWrite32(PciFunctionAddress Address, UINT8 Register, UINT32 Value);
// One CONFIG_ADDRESS write, a read, (old & ~ClearBits) | SetBits written back; returns the value written.
UINT16 PciConfigModify16(PciFunctionAddress Address, UINT8 Register, UINT16 ClearBits, UINT16 SetBits);
UINT32 PciConfigModify32(PciFunctionAddress Address, UINT8 Register, UINT32 ClearBits, UINT32 SetBits);

// TRUE for a PCI-to-PCI bridge, with its secondary and subordinate bus; the outputs are untouched otherwise.
BOOLEAN PciBridgeBuses(PciFunctionAddress Address, UINT8* SecondaryBus, UINT8* SubordinateBus);
// The highest subordinate bus of the bridges on bus 0 (device 31 function 7 is not examined); 0 without.
UINT8 PciMaxBus();

// The walk: the next present function after Address, or PCI_NO_FUNCTION. When function 0 of a device is
// absent its other functions are skipped. PciNextFunction derives the highest bus anew at each call;
// PciNextFunctionWithin takes it from the caller. An address that is not valid (bits 31:24 set, as in
// PCI_NO_FUNCTION) ends the walk, and so does stepping past bus 255.
PciFunctionAddress PciNextFunction(PciFunctionAddress Address);
PciFunctionAddress PciNextFunctionWithin(PciFunctionAddress Address, UINT8 MaxBus);

// Searches. 0xFF (class) or 0xFFFF (id) matches anything. Each search call derives the highest bus once.
BOOLEAN PciClassMatches(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface, PciFunctionAddress Address);
PciFunctionAddress PciFindFirstClass(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface);
PciFunctionAddress PciFindNextClass(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface, PciFunctionAddress Address);
BOOLEAN PciIdsMatch(UINT16 DeviceId, UINT16 VendorId, PciFunctionAddress Address);
PciFunctionAddress PciFindFirstIds(UINT16 DeviceId, UINT16 VendorId);
PciFunctionAddress PciFindNextIds(UINT16 DeviceId, UINT16 VendorId, PciFunctionAddress Address);
