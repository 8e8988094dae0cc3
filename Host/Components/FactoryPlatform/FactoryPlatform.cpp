/*
 * Sets up the manufacturing-mode platform data. A single FactoryPlatform instance, tracked in a
 * process-wide pointer, validates its config; Install then copies the supported flag list, two
 * one-byte switches and the flag group table into boot pool or SMRAM and installs each under its
 * GUID. Two C-callable functions route calls from the installed EventSourceControl and
 * FactoryAccess interfaces back to the live instance, which records enabled codes and counts
 * access queries. RaisePlatformEvent builds the event data and raises it inside SMM mode.
 */
#include "FactoryPlatform.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "SmmNotifyServices.h"

namespace sim {
namespace {

// Set by the constructor and cleared by the destructor. The two functions below read it and give a
// fixed answer when no instance lives.
FactoryPlatform* gCurrent = nullptr;

// Each call counts as one query on the live instance. It answers 1 only when the config says
// Granted, and 0 when there is no instance.
BOOLEAN EFIAPI IsAccessGranted() {
  auto* factory = FactoryPlatform::Current();
  return factory != nullptr && factory->AccessGranted() ? 1 : 0;
}

EFI_STATUS EFIAPI EnableEventCodeThunk(UINT32 Code) {
  auto* factory = FactoryPlatform::Current();
  return factory != nullptr ? factory->EnableEventCode(Code) : EFI_NOT_READY;
}

// The allocation is checked first, so an out-of-memory error names the item being placed. The
// caller's bytes are copied into the new block, and that block becomes the installed interface.
void* Place(void* block, const void* data, std::size_t size, const char* what) {
  if (block == nullptr) {
    throw std::runtime_error(std::string("factory platform: out of memory for ") + what);
  }
  std::memcpy(block, data, size);
  return block;
}

// Each interface gets a fresh handle, because the handle starts null, and is installed under the
// owner name FactoryPlatform. Any error becomes a runtime_error that names the item, which stops
// Install there.
void InstallOrThrow(ProtocolDatabase& database, const EFI_GUID& guid, void* interface, const char* what) {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(database.Install(&handle, guid, interface, "FactoryPlatform"))) {
    throw std::runtime_error(std::string("factory platform: cannot install ") + what);
  }
}

}  // namespace

// Fifteen ids: 1 through 14, then 255.
std::vector<std::uint32_t> FactoryPlatformConfig::AllFlags() {
  return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
}

// Validation runs before gCurrent is claimed, so a rejected config leaves no live instance. Id 0
// is refused because Install pads the unused list entries with 0, and a real 0 could not be told
// apart from padding.
FactoryPlatform::FactoryPlatform(const FactoryPlatformConfig& config) : config_(config) {
  if (config_.supportedFlags.size() > SUPPORTED_FLAG_LIST_MAX) {
    throw std::invalid_argument("at most 32 supported flags");
  }
  for (std::uint32_t id : config_.supportedFlags) {
    if (id == 0) {
      throw std::invalid_argument("flag id 0 in the supported list");
    }
  }
  if (config_.groups.size() > FLAG_GROUP_COUNT) {
    throw std::invalid_argument("at most 22 flag groups");
  }
  // Only one instance may exist, because the interface functions find it through gCurrent.
  if (gCurrent != nullptr) {
    throw std::logic_error("a FactoryPlatform already lives in this process");
  }
  gCurrent = this;
}

FactoryPlatform::~FactoryPlatform() { gCurrent = nullptr; }

FactoryPlatform* FactoryPlatform::Current() { return gCurrent; }

FactoryPlatform& FactoryPlatform::Install(Platform& platform, const FactoryPlatformConfig& config) {
  auto& factory = platform.Emplace<FactoryPlatform>(config);
  PhysicalMemory& memory = platform.Memory();
  Smm& smm = Smm::Current();

  // The list always has SUPPORTED_FLAG_LIST_MAX entries. The ids fill the front and the rest stay
  // 0; for example, AllFlags gives 15 ids, then zeros.
  std::array<std::uint32_t, SUPPORTED_FLAG_LIST_MAX> list{};
  std::copy(config.supportedFlags.begin(), config.supportedFlags.end(), list.begin());
  InstallOrThrow(platform.BootDatabase(), gSupportedFlagListGuid,
                 Place(memory.Allocate(MemoryRegion::BootPool, sizeof(list), EfiBootServicesData), list.data(),
                       sizeof(list), "the supported flag list"),
                 "SupportedFlagList");

  // Each switch is one byte, 1 or 0, in its own boot-pool block.
  const std::uint8_t mirror = config.mirror ? 1 : 0;
  InstallOrThrow(platform.BootDatabase(), gFlagMirrorSwitchGuid,
                 Place(memory.Allocate(MemoryRegion::BootPool, 1, EfiBootServicesData), &mirror, 1, "a switch"),
                 "FlagMirrorSwitch");
  const std::uint8_t events = config.platformEvent ? 1 : 0;
  InstallOrThrow(platform.BootDatabase(), gPlatformEventSwitchGuid,
                 Place(memory.Allocate(MemoryRegion::BootPool, 1, EfiBootServicesData), &events, 1, "a switch"),
                 "PlatformEventSwitch");

  // Groups beyond config.groups stay all zero. The same table is then placed twice, once in boot
  // pool and once in SMRAM, so each database gets its own copy.
  FLAG_GROUP_TABLE table{};
  for (std::size_t g = 0; g < config.groups.size(); ++g) {
    std::copy(config.groups[g].begin(), config.groups[g].end(), table.Groups[g]);
  }
  InstallOrThrow(platform.BootDatabase(), gFlagGroupTableGuid,
                 Place(memory.Allocate(MemoryRegion::BootPool, sizeof(table), EfiBootServicesData), &table,
                       sizeof(table), "the flag group table"),
                 "FlagGroupTable");
  InstallOrThrow(smm.Database(), gSmmFlagGroupTableGuid,
                 Place(smm.AllocatePool(sizeof(table)), &table, sizeof(table), "the flag group table"),
                 "FlagGroupTable (SMM)");

  // The protocol holds only the forwarding function, so what it does depends on whichever instance
  // is live when it is called.
  const EVENT_SOURCE_CONTROL_PROTOCOL control{EnableEventCodeThunk};
  InstallOrThrow(smm.Database(), gEventSourceControlGuid,
                 Place(smm.AllocatePool(sizeof(control)), &control, sizeof(control), "EventSourceControl"),
                 "EventSourceControl");

  // With Absent, the GUID is still installed, but with a null interface. Granted and Denied both
  // install a working interface and differ only in its answer.
  void* access = nullptr;
  if (config.access != FactoryAccessMode::Absent) {
    const FACTORY_ACCESS_PROTOCOL protocol{nullptr, nullptr, IsAccessGranted};
    access = Place(smm.AllocatePool(sizeof(protocol)), &protocol, sizeof(protocol), "FactoryAccess");
  }
  InstallOrThrow(smm.Database(), gFactoryAccessProtocolGuid, access, "FactoryAccess");
  return factory;
}

// The set drops duplicates, and every code is accepted.
EFI_STATUS FactoryPlatform::EnableEventCode(std::uint32_t code) {
  enabledCodes_.insert(code);
  return EFI_SUCCESS;
}

bool FactoryPlatform::AccessGranted() {
  ++accessQueries_;
  return config_.access == FactoryAccessMode::Granted;
}

// Example: code 8 gives PLATFORM_EVENT_DATA_SIZE bytes whose first byte is that size, with 08 00
// 00 00 at PLATFORM_EVENT_CODE_OFFSET (low byte first); every other byte is 0.
std::vector<std::uint8_t> FactoryPlatform::PlatformEventData(std::uint32_t code) {
  std::vector<std::uint8_t> data(PLATFORM_EVENT_DATA_SIZE);
  data[0] = static_cast<std::uint8_t>(PLATFORM_EVENT_DATA_SIZE);
  for (std::size_t i = 0; i < 4; ++i) {
    data[PLATFORM_EVENT_CODE_OFFSET + i] = static_cast<std::uint8_t>(code >> (8 * i));
  }
  return data;
}

// This throws before entering SMM when the notification services are missing. The handler count
// comes straight from Raise.
std::size_t FactoryPlatform::RaisePlatformEvent(std::uint32_t code) {
  auto* notify = SmmNotifyServices::Current();
  if (notify == nullptr) {
    throw std::logic_error("platform event raised without SMM notification services");
  }
  SmmMode smi(Smm::Current());  // the event reaches its handlers through an SMI
  return notify->Raise(gPlatformEventGuid, PlatformEventData(code));
}

}  // namespace sim
