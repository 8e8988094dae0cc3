/*
 * Implements the UEFI Boot Services table for firmware images running on the host. Each entry
 * point checks its arguments and forwards to the current Platform's subsystems: Memory, Events,
 * the boot protocol database, Images and the simulated Clock. Most entries first return
 * EFI_UNSUPPORTED once boot services are no longer active. Several services (GetMemoryMap,
 * LocateDevicePath, Exit, SetWatchdogTimer, ConnectController and DisconnectController) always
 * return EFI_UNSUPPORTED. InitializeBootServicesTable fills the table with these functions and
 * seals its header with a CRC-32 computed over the finished table.
 */
#include "Core/BootServices.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "Core/Platform.h"

namespace sim {

std::uint32_t Crc32(const void* data, std::size_t length) {
  // The 256-entry table is built at compile time; entry n is byte n's remainder after eight
  // shift-and-xor steps, so the loop below needs one lookup per input byte.
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      table[n] = c;
    }
    return table;
  }();
  // Register starts at all ones, and the result is xored with all ones, the standard CRC-32
  // conventions.
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) {
    crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

void UpdateTableCrc(EFI_TABLE_HEADER& header) {
  // The CRC covers the header's own CRC32 field, so that field must read zero while it is
  // computed. It also covers HeaderSize bytes, so every field in that span must hold its final
  // value first.
  header.CRC32 = 0;
  header.CRC32 = Crc32(&header, header.HeaderSize);
}

namespace {

Platform& P() { return Platform::Current(); }

bool Active() { return P().BootServicesActive(); }

std::string CallerName(const void* returnAddress) {
  // Turns a return address into the name of the loaded image whose code made the call, or an empty
  // string when no image contains it; the result is recorded as a protocol's installer.
  const LoadedImage* image = P().Images().ImageContaining(returnAddress);
  return image != nullptr ? image->name : std::string();
}

bool ValidPoolType(EFI_MEMORY_TYPE type) {
  // OEM (0x70000000..) and OS (0x80000000..) ranges are allowed; the gap and conventional memory are not.
  const auto value = static_cast<std::uint32_t>(type);
  // Example: EfiMaxMemoryType itself and everything from it up to 0x6FFFFFFF are rejected, as is
  // EfiConventionalMemory, while 0x70000000 passes.
  return (value < EfiMaxMemoryType && type != EfiConventionalMemory) || value >= 0x70000000u;
}

MemoryRegion RegionFor(EFI_MEMORY_TYPE type) {
  // Only ACPI NVS gets its own region; every other accepted type, runtime types included, is
  // carved from BootPool.
  return type == EfiACPIMemoryNVS ? MemoryRegion::AcpiNvs : MemoryRegion::BootPool;
}

// ---- Task priority ----

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) { return P().Events().RaiseTpl(NewTpl); }

// The TPL calls skip the Active() check, so they keep working after ExitBootServices.
void EFIAPI RestoreTPL(EFI_TPL OldTpl) { P().Events().RestoreTpl(OldTpl); }

// ---- Memory ----

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidPoolType(MemoryType) || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Placement only: AllocateAnyPages ignores *Memory on input, and AllocateMaxAddress reads it as
  // an upper bound below.
  if (Type == AllocateAddress) {
    return EFI_NOT_FOUND;  // placement at a caller-chosen address is not offered
  }
  void* block = P().Memory().AllocatePages(RegionFor(MemoryType), Pages, MemoryType);
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(block);
  // The block is taken wherever the allocator puts it and then tested: Pages 2 at address A needs
  // A + 2 * kPageSize - 1 <= *Memory; otherwise it is freed again and the call fails with
  // EFI_NOT_FOUND.
  if (Type == AllocateMaxAddress && address + Pages * kPageSize - 1 > *Memory) {
    P().Memory().Free(block);
    return EFI_NOT_FOUND;
  }
  *Memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (!Active()) return EFI_UNSUPPORTED;
  auto* block = reinterpret_cast<void*>(Memory);
  std::optional<AllocationInfo> info = P().Memory().Lookup(block);
  // Only a whole known block can be freed: the address must be page aligned and Pages must equal
  // its recorded size, so freeing part of an allocation is refused.
  if (!info.has_value() || Memory % kPageSize != 0 || info->size != Pages * kPageSize) {
    return EFI_NOT_FOUND;
  }
  P().Memory().Free(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Buffer == nullptr || !ValidPoolType(PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  // A zero Size is raised to one byte so the request still asks for a real block. *Buffer is
  // written even on failure, when it receives null.
  void* block = P().Memory().Allocate(RegionFor(PoolType), std::max<UINTN>(Size, 1), PoolType);
  *Buffer = block;
  return block != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FreePool(void* Buffer) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Free returning false means the pointer is not a block the memory manager handed out.
  return P().Memory().Free(Buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---- Events ----

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext,
                              EFI_EVENT* Event) {
  if (!Active()) return EFI_UNSUPPORTED;
  return P().Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const void* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (!Active()) return EFI_UNSUPPORTED;
  // Create takes a non-const context; it is only stored and handed back to the notify function.
  return P().Events().Create(Type, NotifyTpl, NotifyFunction, const_cast<void*>(NotifyContext), Event, EventGroup);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  if (!Active()) return EFI_UNSUPPORTED;
  return P().Events().SetTimer(Event, Type, TriggerTime);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  if (!Active()) return EFI_UNSUPPORTED;
  std::size_t index = 0;
  // A local index is passed so Wait gets valid storage whenever the caller supplied some; *Index
  // is copied out for every status except EFI_INVALID_PARAMETER.
  const EFI_STATUS status = P().Events().Wait(NumberOfEvents, Event, Index != nullptr ? &index : nullptr);
  if (Index != nullptr && status != EFI_INVALID_PARAMETER) {
    *Index = index;
  }
  return status;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  if (!Active()) return EFI_UNSUPPORTED;
  return P().Events().Signal(Event);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (!Active()) return EFI_UNSUPPORTED;
  return P().Events().Close(Event);
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  if (!Active()) return EFI_UNSUPPORTED;
  return P().Events().Check(Event);
}

// ---- Protocol handler services ----

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, void* Interface) {
  if (!Active()) return EFI_UNSUPPORTED;
  // Only EFI_NATIVE_INTERFACE is accepted.
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  // __builtin_return_address(0) is an address inside the caller's code, which CallerName maps to
  // the image that made this call.
  return P().BootDatabase().Install(Handle, *Protocol, Interface, CallerName(__builtin_return_address(0)));
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface,
                                             void* NewInterface) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return P().BootDatabase().Reinstall(Handle, *Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return P().BootDatabase().Uninstall(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  ProtocolDatabase& database = P().BootDatabase();
  if (!database.IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<void*> found = database.Find(Handle, *Protocol);
  if (!found.has_value()) {
    return EFI_UNSUPPORTED;
  }
  *Interface = *found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration) {
  if (!Active()) return EFI_UNSUPPORTED;
  // The registration is created only for an event that exists; the callback signals it through
  // Platform::Current() when it runs.
  if (Protocol == nullptr || Registration == nullptr || !P().Events().IsEvent(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  *Registration = P().BootDatabase().RegisterNotify(
      *Protocol, [Event] { Platform::Current().Events().Signal(Event); }, Event);
  return EFI_SUCCESS;
}

// The handles a search finds; nullopt for bad arguments.
std::optional<std::vector<EFI_HANDLE>> Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                              void* SearchKey) {
  ProtocolDatabase& database = P().BootDatabase();
  switch (SearchType) {
    case AllHandles:
      return database.AllHandles();
    case ByProtocol:
      if (Protocol == nullptr) {
        return std::nullopt;
      }
      return database.LocateHandles(*Protocol);
    // Returns at most one handle and consumes it from the registration's queue, so repeated
    // searches step through newly installed handles.
    case ByRegisterNotify: {
      if (!database.IsRegistration(SearchKey)) {
        return std::nullopt;
      }
      std::vector<EFI_HANDLE> next;
      if (std::optional<EFI_HANDLE> handle = database.NextRegistered(SearchKey)) {
        next.push_back(*handle);
      }
      return next;
    }
  }
  // Reached only for a SearchType outside the enum's cases.
  return std::nullopt;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Check the buffer before a ByRegisterNotify search consumes its queued handle.
  if (*BufferSize != 0 && Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A key that is not a registration falls through to Search, which returns nullopt and so
  // EFI_INVALID_PARAMETER.
  if (SearchType == ByRegisterNotify && P().BootDatabase().IsRegistration(SearchKey)) {
    if (!P().BootDatabase().HasRegistered(SearchKey)) {
      return EFI_NOT_FOUND;
    }
    // For this search type, the size is checked before Search consumes the queued handle; the
    // caller learns that sizeof(EFI_HANDLE) bytes are needed and can retry without losing it.
    if (*BufferSize < sizeof(EFI_HANDLE)) {
      *BufferSize = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  std::optional<std::vector<EFI_HANDLE>> handles = Search(SearchType, Protocol, SearchKey);
  if (!handles.has_value()) {
    return EFI_INVALID_PARAMETER;
  }
  if (handles->empty()) {
    return EFI_NOT_FOUND;
  }
  // Example: three handles need 3 * sizeof(EFI_HANDLE) bytes; a smaller buffer gets that size back
  // with EFI_BUFFER_TOO_SMALL and nothing copied.
  const UINTN needed = handles->size() * sizeof(EFI_HANDLE);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = needed;
  std::copy(handles->begin(), handles->end(), Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, void* Table) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return P().InstallConfigurationTable(*Guid, Table);
}

// ---- Images ----

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            void* SourceBuffer, UINTN, EFI_HANDLE* ImageHandle) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (ImageHandle == nullptr || (DevicePath == nullptr && SourceBuffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (SourceBuffer != nullptr) {
    // The BootPolicy flag and SourceSize arguments are ignored.
    return EFI_UNSUPPORTED;  // images are host objects; they load from the registry only
  }
  LoadResult result = P().Images().Load(DevicePath, LoadOptions{false, ParentImageHandle});
  // *ImageHandle is written only on success.
  if (result.status == EFI_SUCCESS) {
    *ImageHandle = result.handle;
  }
  return result.status;
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
  if (!Active()) return EFI_UNSUPPORTED;
  // Exit data is never produced, so both outputs are cleared before the image runs.
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  return P().Images().Start(ImageHandle);
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  if (!Active()) return EFI_UNSUPPORTED;
  return P().Images().Unload(ImageHandle);
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) {
  if (!Active()) return EFI_UNSUPPORTED;
  return P().ExitBootServices();
}

// ---- Miscellaneous ----

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = P().NextMonotonicCount();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  if (!Active()) return EFI_UNSUPPORTED;
  // Nothing sleeps: the simulated clock jumps ahead. Microseconds above UINT64_MAX / 1000 saturate
  // to UINT64_MAX nanoseconds instead of wrapping.
  const std::uint64_t ns = Microseconds > UINT64_MAX / 1000 ? UINT64_MAX : Microseconds * 1000;
  P().Clock().Advance(ns);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A TEST_PROTOCOL open needs no Interface pointer and never writes one.
  const bool test = Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!test && Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolDatabase& database = P().BootDatabase();
  if (!database.IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  // The attributes only decide which extra handles must be valid. The lookup below is the same for
  // every accepted mode, and no open is recorded.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!database.IsHandle(AgentHandle) || !database.IsHandle(ControllerHandle)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!database.IsHandle(AgentHandle)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // For the non-test modes, *Interface receives the interface found or null.
  std::optional<void*> found = database.Find(Handle, *Protocol);
  if (!test) {
    *Interface = found.value_or(nullptr);
  }
  return found.has_value() ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle, EFI_HANDLE) {
  if (!Active()) return EFI_UNSUPPORTED;
  ProtocolDatabase& database = P().BootDatabase();
  // ControllerHandle is not checked; success only means the protocol is still on the handle.
  if (Protocol == nullptr || !database.IsHandle(Handle) || !database.IsHandle(AgentHandle)) {
    return EFI_INVALID_PARAMETER;
  }
  return database.Find(Handle, *Protocol).has_value() ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!P().BootDatabase().Find(Handle, *Protocol).has_value()) {
    return EFI_NOT_FOUND;
  }
  // Opens are not tracked: nobody holds the protocol open.
  *EntryBuffer = nullptr;
  *EntryCount = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolDatabase& database = P().BootDatabase();
  if (!database.IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<EFI_GUID> guids = database.ProtocolsOn(Handle);
  // One block: the pointer array, then the GUIDs it points at, so the caller's single FreePool frees all.
  const std::size_t bytes = guids.size() * (sizeof(EFI_GUID*) + sizeof(EFI_GUID));
  auto* block = static_cast<std::uint8_t*>(P().Memory().Allocate(MemoryRegion::BootPool, bytes, EfiBootServicesData));
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto** pointers = reinterpret_cast<EFI_GUID**>(block);
  auto* copies = reinterpret_cast<EFI_GUID*>(block + guids.size() * sizeof(EFI_GUID*));
  for (std::size_t i = 0; i < guids.size(); ++i) {
    copies[i] = guids[i];
    pointers[i] = &copies[i];
  }
  *ProtocolBuffer = pointers;
  *ProtocolBufferCount = guids.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  std::optional<std::vector<EFI_HANDLE>> handles = Search(SearchType, Protocol, SearchKey);
  if (!handles.has_value()) {
    return EFI_INVALID_PARAMETER;
  }
  if (handles->empty()) {
    return EFI_NOT_FOUND;
  }
  // The buffer comes from boot-services pool memory, so the caller releases it with FreePool.
  auto* block = static_cast<EFI_HANDLE*>(
      P().Memory().Allocate(MemoryRegion::BootPool, handles->size() * sizeof(EFI_HANDLE), EfiBootServicesData));
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::copy(handles->begin(), handles->end(), block);
  *Buffer = block;
  *NoHandles = handles->size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  ProtocolDatabase& database = P().BootDatabase();
  // Without a registration, the call returns the first instance of the protocol anywhere in the
  // database.
  if (Registration == nullptr) {
    std::optional<void*> found = database.LocateProtocol(*Protocol);
    if (!found.has_value()) {
      return EFI_NOT_FOUND;
    }
    *Interface = *found;
    return EFI_SUCCESS;
  }
  if (!database.IsRegistration(Registration)) {
    return EFI_INVALID_PARAMETER;
  }
  // The next instance installed since the registration (or since the previous call with it).
  while (std::optional<EFI_HANDLE> handle = database.NextRegistered(Registration)) {
    if (std::optional<void*> found = database.Find(*handle, *Protocol)) {
      *Interface = *found;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The (GUID, interface) pairs of a variable argument list, up to the terminating null GUID.
constexpr std::size_t kMaxInterfacePairs = 64;

using InterfacePairList = std::vector<std::pair<const EFI_GUID*, void*>>;

// The (GUID, interface) pairs of a multiple-install or -uninstall call, up to the closing null GUID;
// nullopt when the list does not end within kMaxInterfacePairs.
std::optional<InterfacePairList> InterfacePairs(__builtin_ms_va_list& args) {
  InterfacePairList pairs;
  for (;;) {
    // Arguments are read with the Microsoft va_list builtins to match the EFIAPI callers' calling
    // convention.
    const auto* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) {
      return pairs;
    }
    void* interface = __builtin_va_arg(args, void*);
    pairs.emplace_back(guid, interface);
    // Example: 64 pairs followed by a null GUID are accepted, but reading a 65th pair gives
    // nullopt.
    if (pairs.size() > kMaxInterfacePairs) {
      return std::nullopt;
    }
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  if (!Active()) return EFI_UNSUPPORTED;
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  __builtin_ms_va_list args;
  // The pairs are read before any database change, so a malformed list fails with nothing
  // installed.
  __builtin_ms_va_start(args, Handle);
  const auto pairs = InterfacePairs(args);
  __builtin_ms_va_end(args);
  if (!pairs) {
    return EFI_INVALID_PARAMETER;
  }

  Platform& platform = P();
  ProtocolDatabase& database = platform.BootDatabase();
  const std::string installer = CallerName(__builtin_return_address(0));
  // Notifications run once every interface is in place.
  const EFI_TPL old = platform.Events().RaiseTpl(TPL_NOTIFY);
  // If *Handle was null, the first Install sets it to a new handle. Saving the original lets a
  // failed call leave *Handle exactly as the caller passed it.
  const EFI_HANDLE original = *Handle;
  EFI_STATUS status = EFI_SUCCESS;
  std::size_t installed = 0;
  for (; installed < pairs->size(); ++installed) {
    status = database.Install(Handle, *(*pairs)[installed].first, (*pairs)[installed].second, installer);
    if (status != EFI_SUCCESS) {
      break;
    }
  }
  if (status != EFI_SUCCESS) {
    // All or nothing: take back what this call installed.
    while (installed-- > 0) {
      // The rollback runs in reverse order and uses *Handle, which may now name the handle this
      // call created.
      database.Uninstall(*Handle, *(*pairs)[installed].first, (*pairs)[installed].second);
    }
    *Handle = original;
  }
  // Notifications held back by the raised TPL run here, after success or after a full rollback.
  platform.Events().RestoreTpl(old);
  return status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  if (!Active()) return EFI_UNSUPPORTED;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const auto pairs = InterfacePairs(args);
  __builtin_ms_va_end(args);
  if (!pairs) {
    return EFI_INVALID_PARAMETER;
  }

  Platform& platform = P();
  ProtocolDatabase& database = platform.BootDatabase();
  if (!database.IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  // Stops at the first pair that cannot be uninstalled; `removed` counts the pairs already taken
  // off.
  std::size_t removed = 0;
  for (; removed < pairs->size(); ++removed) {
    if (database.Uninstall(Handle, *(*pairs)[removed].first, (*pairs)[removed].second) != EFI_SUCCESS) {
      break;
    }
  }
  if (removed == pairs->size()) {
    return EFI_SUCCESS;
  }
  // Put back what was removed. The handle may have vanished with its last protocol; then it comes back
  // as a new handle, which is the best the database can do.
  EFI_HANDLE restore = database.IsHandle(Handle) ? Handle : nullptr;
  const std::string installer = CallerName(__builtin_return_address(0));
  while (removed-- > 0) {
    // The pairs are reinstalled in reverse order. The status of the underlying failure is not
    // passed on; the call always reports EFI_INVALID_PARAMETER.
    database.Install(&restore, *(*pairs)[removed].first, (*pairs)[removed].second, installer);
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI CalculateCrc32(void* Data, UINTN DataSize, UINT32* Crc32Out) {
  // This needs no Active() check, so it works after ExitBootServices; a zero DataSize is refused
  // as invalid.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

void EFIAPI CopyMem(void* Destination, const void* Source, UINTN Length) {
  if (Length != 0 && Destination != nullptr && Source != nullptr) {
    // memmove is used because the UEFI CopyMem contract allows the source and destination to
    // overlap.
    std::memmove(Destination, Source, Length);
  }
}

void EFIAPI SetMem(void* Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0 && Buffer != nullptr) {
    std::memset(Buffer, Value, Size);
  }
}

}  // namespace

void InitializeBootServicesTable(EFI_BOOT_SERVICES& table) {
  // Value-initialising the table zeroes every field, including Hdr.CRC32, before the entries are
  // filled in.
  table = EFI_BOOT_SERVICES{};
  table.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  table.Hdr.Revision = EFI_2_10_SYSTEM_TABLE_REVISION;
  table.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  table.RaiseTPL = RaiseTPL;
  table.RestoreTPL = RestoreTPL;
  table.AllocatePages = AllocatePages;
  table.FreePages = FreePages;
  table.GetMemoryMap = GetMemoryMap;
  table.AllocatePool = AllocatePool;
  table.FreePool = FreePool;
  table.CreateEvent = CreateEvent;
  table.SetTimer = SetTimer;
  table.WaitForEvent = WaitForEvent;
  table.SignalEvent = SignalEvent;
  table.CloseEvent = CloseEvent;
  table.CheckEvent = CheckEvent;
  table.InstallProtocolInterface = InstallProtocolInterface;
  table.ReinstallProtocolInterface = ReinstallProtocolInterface;
  table.UninstallProtocolInterface = UninstallProtocolInterface;
  table.HandleProtocol = HandleProtocol;
  table.Reserved = nullptr;
  table.RegisterProtocolNotify = RegisterProtocolNotify;
  table.LocateHandle = LocateHandle;
  table.LocateDevicePath = LocateDevicePath;
  table.InstallConfigurationTable = InstallConfigurationTable;
  table.LoadImage = LoadImage;
  table.StartImage = StartImage;
  table.Exit = Exit;
  table.UnloadImage = UnloadImage;
  table.ExitBootServices = ExitBootServices;
  table.GetNextMonotonicCount = GetNextMonotonicCount;
  table.Stall = Stall;
  table.SetWatchdogTimer = SetWatchdogTimer;
  table.ConnectController = ConnectController;
  table.DisconnectController = DisconnectController;
  table.OpenProtocol = OpenProtocol;
  table.CloseProtocol = CloseProtocol;
  table.OpenProtocolInformation = OpenProtocolInformation;
  table.ProtocolsPerHandle = ProtocolsPerHandle;
  table.LocateHandleBuffer = LocateHandleBuffer;
  table.LocateProtocol = LocateProtocol;
  table.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  table.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  table.CalculateCrc32 = CalculateCrc32;
  table.CopyMem = CopyMem;
  table.SetMem = SetMem;
  table.CreateEventEx = CreateEventEx;
  // The CRC must come last: HeaderSize spans the whole table, so it covers every function pointer
  // set above.
  UpdateTableCrc(table.Hdr);
}

}  // namespace sim
