/*
 * Builds the board's ModuleSwitch and ModuleTable records in boot pool memory and publishes each
 * on a new handle in the boot-services database. Two local helpers turn a failed allocation or a
 * refused install into std::runtime_error, so every record that is published has been fully filled
 * first.
 */
#include "ModuleDataProducer.h"

#include <Platform/ModuleData.h>

#include <stdexcept>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {

void ModuleDataProducer::Install(Platform& platform, std::optional<std::uint8_t> switchValue, bool hasTable,
                                 std::uint8_t valid, const std::vector<ModuleDataEntry>& entries) {
  const auto allocate = [&](std::size_t size) {
    void* block = platform.Memory().Allocate(MemoryRegion::BootPool, size, EfiBootServicesData);
    if (block == nullptr) {
      throw std::runtime_error("no pool for the module data protocols");
    }
    return block;
  };
  const auto install = [&](const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(platform.BootDatabase().Install(&handle, guid, interface, "platform"))) {
      throw std::runtime_error("cannot install a module data protocol");
    }
  };
  if (switchValue) {
    auto* moduleSwitch = static_cast<MODULE_SWITCH_PROTOCOL*>(allocate(sizeof(MODULE_SWITCH_PROTOCOL)));
    *moduleSwitch = {};
    moduleSwitch->Enabled = *switchValue;
    install(gModuleSwitchProtocolGuid, moduleSwitch);
  }
  if (hasTable) {
    auto* table = static_cast<MODULE_TABLE_PROTOCOL*>(allocate(sizeof(MODULE_TABLE_PROTOCOL)));
    *table = {};
    table->Valid = valid;
    table->Count = static_cast<UINT8>(entries.size());
    // With no entries, Entries keeps the null from the zeroing, and Count, zero, is what tells
    // readers so.
    if (!entries.empty()) {
      table->Entries = static_cast<MODULE_TABLE_ENTRY*>(allocate(sizeof(MODULE_TABLE_ENTRY) * entries.size()));
      // Each record is cleared, then given the kind and value of the matching board entry.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        table->Entries[i] = {};
        table->Entries[i].Kind = entries[i].kind;
        table->Entries[i].Value = entries[i].value;
      }
    }
    install(gModuleTableProtocolGuid, table);
  }
}

}  // namespace sim
