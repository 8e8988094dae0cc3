/*
 * Exposes each non-bridge PCI function as its own PCI I/O protocol instance in the boot-services
 * database, with configuration reads and writes forwarded value by value to the function model.
 * Each instance lives in a heap Entry whose first member is the protocol, so the static members
 * recover the Entry, and through it the function, from the This pointer alone. Install fills and
 * installs one Entry per function in the order PciConfigSpace lists them, and the destructor
 * uninstalls every Entry still held.
 */
#include "PciIoProducer.h"

#include <cstring>
#include <stdexcept>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Machine/Gpu/GpuFunction.h"
#include "Machine/Pci/PciConfigSpace.h"

namespace sim {
namespace {

// Width in bytes, or 0 for a width configuration space does not take.
std::uint8_t Bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    default:
      return 0;
  }
}

// An access of `count` aligned values of `size` bytes from `offset` that stays within the 4 KiB space.
bool WithinConfigSpace(std::uint8_t size, UINT32 offset, UINTN count) {
  // Count is bounded first so count * size cannot grow large; e.g. two 16-bit values at 0xFFE need
  // 0xFFE + 4 = 0x1002 bytes and are refused, as is any odd offset for a 16-bit width.
  return size != 0 && count <= kPciConfigSize && offset + std::uint64_t{count} * size <= kPciConfigSize &&
         offset % size == 0;
}

// Valid only because protocol is the first member of Entry and each This handed out is the address
// of an entry's protocol.
PciIoProducer::Entry* EntryOf(EFI_PCI_IO_PROTOCOL* self) { return reinterpret_cast<PciIoProducer::Entry*>(self); }

}  // namespace

PciIoProducer::PciIoProducer(Platform& platform, PciConfigSpace& pci) : platform_(platform), pci_(pci) {}

PciIoProducer::~PciIoProducer() {
  for (const auto& entry : entries_) {
    platform_.BootDatabase().Uninstall(entry->handle, gEfiPciIoProtocolGuid, &entry->protocol);
  }
}

PciIoProducer& PciIoProducer::Install(Platform& platform, PciConfigSpace& pci) {
  auto& producer = platform.Emplace<PciIoProducer>(platform, pci);
  for (PciFunction* function : pci.Functions()) {
    if (function->IsBridge()) {
      continue;
    }
    auto entry = std::make_unique<Entry>();
    entry->owner = &producer;
    entry->function = function;
    entry->protocol.Pci.Read = ReadConfig;
    entry->protocol.Pci.Write = WriteConfig;
    entry->protocol.GetLocation = GetLocation;
    // Only a GpuFunction with a non-empty option ROM sets RomImage and RomSize; other entries keep
    // the zeroed members from make_unique's value initialization.
    if (const auto* gpu = dynamic_cast<const GpuFunction*>(function); gpu != nullptr && !gpu->RomImage().empty()) {
      const auto rom = gpu->RomImage();
      void* copy = platform.Memory().Allocate(MemoryRegion::BootPool, rom.size(), EfiBootServicesData);
      if (copy == nullptr) {
        throw std::runtime_error("boot pool too small for an option ROM copy");
      }
      std::memcpy(copy, rom.data(), rom.size());
      entry->protocol.RomImage = copy;
      entry->protocol.RomSize = rom.size();
    }
    if (EFI_ERROR(platform.BootDatabase().Install(&entry->handle, gEfiPciIoProtocolGuid, &entry->protocol, "PciBus"))) {
      throw std::runtime_error("cannot install a PCI I/O protocol");
    }
    // An Entry is kept only after its install succeeded, so the destructor uninstalls exactly the
    // handles that were installed.
    producer.entries_.push_back(std::move(entry));
  }
  return producer;
}

EFI_STATUS EFIAPI PciIoProducer::ReadConfig(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                            UINTN count, void* buffer) {
  const std::uint8_t size = Bytes(width);
  if (self == nullptr || buffer == nullptr || !WithinConfigSpace(size, offset, count)) {
    return EFI_INVALID_PARAMETER;
  }
  PciFunction& function = *EntryOf(self)->function;
  for (UINTN i = 0; i < count; ++i) {
    // Each value is read at its own offset with the access width, so two Uint32 values at 0x10
    // read 0x10 and 0x14 and fill eight bytes of the buffer.
    const std::uint32_t value = function.ReadConfig(static_cast<std::uint16_t>(offset + i * size), size);
    std::memcpy(static_cast<std::uint8_t*>(buffer) + i * size, &value, size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoProducer::WriteConfig(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                             UINTN count, void* buffer) {
  const std::uint8_t size = Bytes(width);
  if (self == nullptr || buffer == nullptr || !WithinConfigSpace(size, offset, count)) {
    return EFI_INVALID_PARAMETER;
  }
  PciFunction& function = *EntryOf(self)->function;
  for (UINTN i = 0; i < count; ++i) {
    // Starts at zero so a 1- or 2-byte write leaves the upper bytes of value clear.
    std::uint32_t value = 0;
    std::memcpy(&value, static_cast<const std::uint8_t*>(buffer) + i * size, size);
    function.WriteConfig(static_cast<std::uint16_t>(offset + i * size), size, value);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoProducer::GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                             UINTN* function) {
  if (self == nullptr || segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The segment is always 0; bus, device and function come from the function model's location.
  const PciLocation& location = EntryOf(self)->function->Location();
  *segment = 0;
  *bus = location.bus;
  *device = location.device;
  *function = location.function;
  return EFI_SUCCESS;
}

}  // namespace sim
