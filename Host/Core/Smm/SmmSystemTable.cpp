// EFI_SMM_SYSTEM_TABLE members: configuration table, CPU I/O, SMRAM pool and pages, processors.
#include <Library/HostMachineInterface.h>

#include <cstring>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmThunks.h"

namespace sim {
namespace {

#define SMM_OR_NOT_READY()         \
  Smm* smm = Smm::CurrentOrNull(); \
  if (smm == nullptr) return EFI_NOT_READY

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_SMM_SYSTEM_TABLE*, const EFI_GUID* guid, void* table, UINTN) {
  SMM_OR_NOT_READY();
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return smm->InstallConfigurationTable(*guid, table);
}

std::uint8_t WidthBytes(EFI_SMM_IO_WIDTH width) { return static_cast<std::uint8_t>(1u << width); }

EFI_STATUS CheckAccess(EFI_SMM_IO_WIDTH width, UINTN count, void* buffer) {
  if (width > SMM_IO_UINT64 || (count != 0 && buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MemoryAccess(bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void* buffer) {
  SMM_OR_NOT_READY();
  if (EFI_STATUS status = CheckAccess(width, count, buffer); EFI_ERROR(status)) {
    return status;
  }
  const HOST_MACHINE_INTERFACE* machine = smm->Owner().Machine();
  const std::uint8_t bytes = WidthBytes(width);
  if (count > (~0ull - address) / bytes) {
    return EFI_INVALID_PARAMETER;
  }
  auto* data = static_cast<std::uint8_t*>(buffer);
  // 64-bit accesses are two 32-bit ones, low half first.
  const std::uint8_t unit = bytes == 8 ? 4 : bytes;
  for (UINTN offset = 0; offset < count * bytes; offset += unit) {
    std::uint32_t value = 0;
    if (write) {
      std::memcpy(&value, data + offset, unit);
      machine->MmioWrite(address + offset, unit, value);
    } else {
      value = machine->MmioRead(address + offset, unit);
      std::memcpy(data + offset, &value, unit);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS PortAccess(bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void* buffer) {
  SMM_OR_NOT_READY();
  if (EFI_STATUS status = CheckAccess(width, count, buffer); EFI_ERROR(status)) {
    return status;
  }
  const std::uint8_t bytes = WidthBytes(width);
  // Ports are 8, 16 or 32 bits wide and the whole run stays inside the 64 KiB port space.
  if (bytes > 4 || address > 0xFFFF || count > (0x10000 - address) / bytes) {
    return EFI_INVALID_PARAMETER;
  }
  const HOST_MACHINE_INTERFACE* machine = smm->Owner().Machine();
  auto* data = static_cast<std::uint8_t*>(buffer);
  for (UINTN index = 0; index < count; ++index) {
    const auto port = static_cast<std::uint16_t>(address + index * bytes);
    std::uint32_t value = 0;
    if (write) {
      std::memcpy(&value, data + index * bytes, bytes);
      machine->IoWrite(port, bytes, value);
    } else {
      value = machine->IoRead(port, bytes);
      std::memcpy(data + index * bytes, &value, bytes);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemRead(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count,
                          void* buffer) {
  return MemoryAccess(false, width, address, count, buffer);
}
EFI_STATUS EFIAPI MemWrite(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count,
                           void* buffer) {
  return MemoryAccess(true, width, address, count, buffer);
}
EFI_STATUS EFIAPI IoRead(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void* buffer) {
  return PortAccess(false, width, address, count, buffer);
}
EFI_STATUS EFIAPI IoWrite(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count,
                          void* buffer) {
  return PortAccess(true, width, address, count, buffer);
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void** buffer) {
  SMM_OR_NOT_READY();
  if (buffer == nullptr || poolType >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = smm->AllocatePool(size, poolType);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI SmmFreePool(void* buffer) {
  SMM_OR_NOT_READY();
  return smm->FreePool(buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS* memory) {
  SMM_OR_NOT_READY();
  if (memory == nullptr || pages == 0 || memoryType >= EfiMaxMemoryType || type >= MaxAllocateType) {
    return EFI_INVALID_PARAMETER;
  }
  if (type != AllocateAnyPages) {
    return EFI_UNSUPPORTED;
  }
  void* block = smm->Owner().Memory().AllocatePages(MemoryRegion::Smram, pages, memoryType);
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *memory = reinterpret_cast<std::uintptr_t>(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  SMM_OR_NOT_READY();
  PhysicalMemory& memory = smm->Owner().Memory();
  auto* block = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
  const auto info = memory.Lookup(block);
  if (!info || info->region != MemoryRegion::Smram || info->size != pages * kPageSize ||
      block == smm->SystemTable()->CpuSaveState) {
    return EFI_NOT_FOUND;
  }
  return smm->FreePool(block) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmmStartupThisAp(void(EFIAPI*)(void*), UINTN, void*) {
  // One processor: there is no application processor to start.
  return EFI_INVALID_PARAMETER;
}

}  // namespace

void FillSmmSystemTable(EFI_SMM_SYSTEM_TABLE& table) {
  table.SmmInstallConfigurationTable = InstallConfigurationTable;
  table.SmmIo.Mem.Read = MemRead;
  table.SmmIo.Mem.Write = MemWrite;
  table.SmmIo.Io.Read = IoRead;
  table.SmmIo.Io.Write = IoWrite;
  table.SmmAllocatePool = SmmAllocatePool;
  table.SmmFreePool = SmmFreePool;
  table.SmmAllocatePages = SmmAllocatePages;
  table.SmmFreePages = SmmFreePages;
  table.SmmStartupThisAp = SmmStartupThisAp;
}

}  // namespace sim
