// PCI configuration access and device search over configuration mechanism #1.
#include <Library/IoLib.h>
#include <Library/PciLib.h>

namespace {

// Only the bus, device and function bits are set, and the register byte is clear.
constexpr PciFunctionAddress kLastFunction = 0x00FFFF00u;  // bus 255, device 31, function 7

void SelectRegister(PciFunctionAddress Address, UINT8 Register) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciConfigAddressValue(Address, Register));
}

// Picks the byte lane within the selected dword: register 0x0E reads from data port + 2.
UINTN DataPort(UINT8 Register) { return PCI_CONFIG_DATA_PORT + (Register & 3u); }

}  // namespace

UINT8 PciConfigRead8(PciFunctionAddress Address, UINT8 Register) {
  SelectRegister(Address, Register);
  return IoRead8(DataPort(Register));
}

UINT16 PciConfigRead16(PciFunctionAddress Address, UINT8 Register) {
  SelectRegister(Address, Register);
  return IoRead16(DataPort(Register));
}

UINT32 PciConfigRead32(PciFunctionAddress Address, UINT8 Register) {
  SelectRegister(Address, Register);
  return IoRead32(DataPort(Register));
}

void PciConfigWrite32(PciFunctionAddress Address, UINT8 Register, UINT32 Value) {
  SelectRegister(Address, Register);
  IoWrite32(DataPort(Register), Value);
}

// Selects the register once for both the read and the write. A bit in both masks ends up set,
// because clearing happens before setting. Returns the value written.
UINT16 PciConfigModify16(PciFunctionAddress Address, UINT8 Register, UINT16 ClearBits, UINT16 SetBits) {
  SelectRegister(Address, Register);
  const UINT16 Value = static_cast<UINT16>((IoRead16(DataPort(Register)) & ~ClearBits) | SetBits);
  IoWrite16(DataPort(Register), Value);
  return Value;
}

UINT32 PciConfigModify32(PciFunctionAddress Address, UINT8 Register, UINT32 ClearBits, UINT32 SetBits) {
  SelectRegister(Address, Register);
  const UINT32 Value = (IoRead32(DataPort(Register)) & ~ClearBits) | SetBits;
  IoWrite32(DataPort(Register), Value);
  return Value;
}

// The outputs are written only for a PCI-to-PCI bridge, and left untouched otherwise.
BOOLEAN PciBridgeBuses(PciFunctionAddress Address, UINT8* SecondaryBus, UINT8* SubordinateBus) {
  const UINT8 SubClass = PciConfigRead8(Address, PCI_SUB_CLASS_OFFSET);
  const UINT8 BaseClass = PciConfigRead8(Address, PCI_BASE_CLASS_OFFSET);
  if (BaseClass != PCI_CLASS_BRIDGE || SubClass != PCI_SUBCLASS_P2P) {
    return FALSE;
  }
  *SecondaryBus = PciConfigRead8(Address, PCI_SECONDARY_BUS_OFFSET);
  *SubordinateBus = PciConfigRead8(Address, PCI_SUBORDINATE_BUS_OFFSET);
  return TRUE;
}

// Scans bridges on bus 0 only and returns the highest subordinate bus among them, or 0 when there
// is none.
UINT8 PciMaxBus() {
  UINT8 MaxBus = 0;
  // Device 31 function 7 (0xFF00) is left out, as the firmware this library serves always has.
  for (PciFunctionAddress Address = 0; Address < 0xFF00u; Address += 0x100u) {
    UINT8 Secondary = 0;
    UINT8 Subordinate = 0;
    if (PciBridgeBuses(Address, &Secondary, &Subordinate) && Subordinate > MaxBus) {
      MaxBus = Subordinate;
    }
  }
  return MaxBus;
}

// Returns the next present function after Address, without reaching past MaxBus.
PciFunctionAddress PciNextFunctionWithin(PciFunctionAddress Address, UINT8 MaxBus) {
  // Past bus 255 CONFIG_ADDRESS would drop the carry and reach bus 0 again, so the walk ends there.
  if ((Address & 0xFF000000u) != 0 || (Address & ~0xFFu) >= kLastFunction) {
    return PCI_NO_FUNCTION;
  }
  // The register byte of Address is dropped before stepping: 0x00010A3C steps to 0x00010B00.
  PciFunctionAddress Candidate = (Address & ~0xFFu) + 0x100u;
  for (;;) {
    if (PciConfigRead32(Candidate, PCI_VENDOR_ID_OFFSET) != 0xFFFFFFFFu) {
      return Candidate;
    }
    // An absent function 0 means an absent device: its other functions are not probed.
    Candidate += PciAddressFunction(Candidate) == 0 ? 0x800u : 0x100u;
    // The bus is compared only after a step, so the first candidate is probed even past MaxBus.
    if ((Candidate >> 16) > MaxBus) {
      return PCI_NO_FUNCTION;
    }
  }
}

// Scans bus 0 again on every call. The Find functions derive the bound once per search instead.
PciFunctionAddress PciNextFunction(PciFunctionAddress Address) { return PciNextFunctionWithin(Address, PciMaxBus()); }

// The top three bytes of the class dword are compared; its lowest byte is never compared.
// PCI_ANY_CLASS matches any value in its position.
BOOLEAN PciClassMatches(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface, PciFunctionAddress Address) {
  const UINT32 ClassCode = PciConfigRead32(Address, PCI_CLASS_CODE_OFFSET);
  if (BaseClass != PCI_ANY_CLASS && BaseClass != static_cast<UINT8>(ClassCode >> 24)) {
    return FALSE;
  }
  if (SubClass != PCI_ANY_CLASS && SubClass != static_cast<UINT8>(ClassCode >> 16)) {
    return FALSE;
  }
  if (Interface != PCI_ANY_CLASS && Interface != static_cast<UINT8>(ClassCode >> 8)) {
    return FALSE;
  }
  return TRUE;
}

PciFunctionAddress PciFindNextClass(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface, PciFunctionAddress Address) {
  // The bridges do not change during one call; a later call derives the bound anew, since firmware may
  // have reprogrammed a bridge in between.
  const UINT8 MaxBus = PciMaxBus();
  do {
    Address = PciNextFunctionWithin(Address, MaxBus);
  } while (Address != PCI_NO_FUNCTION && !PciClassMatches(BaseClass, SubClass, Interface, Address));
  return Address;
}

// The search below starts after its address, so address 0 is checked here first.
PciFunctionAddress PciFindFirstClass(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface) {
  if (PciClassMatches(BaseClass, SubClass, Interface, 0)) {
    return 0;
  }
  return PciFindNextClass(BaseClass, SubClass, Interface, 0);
}

// Each ID is read only when it is not PCI_ANY_ID.
BOOLEAN PciIdsMatch(UINT16 DeviceId, UINT16 VendorId, PciFunctionAddress Address) {
  if (DeviceId != PCI_ANY_ID && PciConfigRead16(Address, PCI_DEVICE_ID_OFFSET) != DeviceId) {
    return FALSE;
  }
  if (VendorId != PCI_ANY_ID && PciConfigRead16(Address, PCI_VENDOR_ID_OFFSET) != VendorId) {
    return FALSE;
  }
  return TRUE;
}

PciFunctionAddress PciFindNextIds(UINT16 DeviceId, UINT16 VendorId, PciFunctionAddress Address) {
  const UINT8 MaxBus = PciMaxBus();
  do {
    Address = PciNextFunctionWithin(Address, MaxBus);
  } while (Address != PCI_NO_FUNCTION && !PciIdsMatch(DeviceId, VendorId, Address));
  return Address;
}

PciFunctionAddress PciFindFirstIds(UINT16 DeviceId, UINT16 VendorId) {
  if (PciIdsMatch(DeviceId, VendorId, 0)) {
    return 0;
  }
  return PciFindNextIds(DeviceId, VendorId, 0);
}
