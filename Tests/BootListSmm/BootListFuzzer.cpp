// libFuzzer target: arbitrary list images, load options, orders and legacy device orders fed to the
// boot-list protocol's set members, followed by the get members and a reorder over whatever got stored.
//
// The driver code is linked in (instrumented for coverage) and its SMRAM set-up runs against a real
// simulated platform (state in memory) that lives for the whole run and is restored between inputs. Its SMRAM pool is
// served from the C heap instead of the simulated region, so every buffer the driver allocates has address-sanitizer
// red zones.
//
// Input: [read-back * 8 + operation] [kind; bit 6: reorder pass] [device-order length] [device order bytes]
//        [payload]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "BootListSmm.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/VariableStore.h"
#include "FuzzPlatform.h"
#include "LegacyBios.h"
#include "LoadOptionBuilders.h"
#include "SettingStoreComponent.h"
#include "SmmNotifyServices.h"
#include "SmmVariableService.h"

namespace {

using namespace bootlist_test;

EFI_STATUS EFIAPI HeapAllocatePool(EFI_MEMORY_TYPE, UINTN Size, void** Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeapFreePool(void* Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

// Set up once; every input starts from the snapshot taken after the driver's set-up and the stored
// options, so inputs cannot influence each other and nothing piles up.
struct FuzzPlatform : sim::testing::FuzzPlatform {
  EFI_SMM_SYSTEM_TABLE smst{};

  FuzzPlatform() {
    sim::Smm& smm = sim::Smm::Install(*platform);
    sim::SettingStoreComponent::Install(*platform);
    sim::SmmNotifyServices& notify = sim::SmmNotifyServices::Install(*platform);
    sim::SmmVariableService::Install(*platform);
    sim::LegacyBios::Install(*platform, {{.deviceType = BBS_HARDDISK, .description = "SATA Disk A"},
                                         {.deviceType = BBS_CDROM, .description = "CD"},
                                         {.deviceType = BBS_HARDDISK},
                                         {.deviceType = BBS_USB, .description = "USB Disk B"}});

    // What SmmDriverLibInitialize leaves behind in the SMRAM run.
    smst = *smm.SystemTable();
    smst.SmmAllocatePool = HeapAllocatePool;
    smst.SmmFreePool = HeapFreePool;
    gST = platform->SystemTable();
    gBS = platform->BootServices();
    gRT = platform->RuntimeServices();
    gSmst = &smst;
    SmmRuntimeInterface = smm.RuntimeProtocol();
    SmmNotifyInterface = notify.Interface();
    if (EFI_ERROR(BootListSmmSetup())) {
      std::abort();
    }
    CaptureBbsTable(nullptr);

    sim::VariableStore& variables = platform->Variables();
    variables.Set(u"Boot0000", gEfiGlobalVariableGuid, 7, UefiOption(u"Disk"));
    variables.Set(u"Boot0001", gEfiGlobalVariableGuid, 7, LegacyOption(u"HDD", BBS_HARDDISK, "SATA"));
    variables.Set(u"Boot0002", gEfiGlobalVariableGuid, 7, LegacyOption(u"CD", BBS_CDROM, ""));
    variables.Set(u"BootFFF2", gReservedBootOptionVendorGuid, 7, UefiOption(u"Setup"));
    variables.Set(u"BootOrder", gEfiGlobalVariableGuid, 7, Order({0, 1, 2}));
    variables.Set(u"LegacyDevOrder", gLegacyDevOrderVariableGuid, 7, LegacyDevOrder({{2, {0, 2}}, {3, {1}}, {5, {3}}}));
    Seal();
  }

  void SetDevOrder(const std::uint8_t* devOrder, std::size_t devOrderSize) {
    if (devOrderSize != 0) {
      platform->Variables().Set(u"LegacyDevOrder", gLegacyDevOrderVariableGuid, 7,
                                std::span<const std::uint8_t>(devOrder, devOrderSize));
    }
  }
};

void FreeResult(EFI_STATUS Status, void* Buffer) {
  if (!EFI_ERROR(Status)) {
    HeapFreePool(Buffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzPlatform fuzz;
  if (size < 3) {
    return 0;
  }
  const std::uint8_t operation = data[0] % 8;
  const std::uint32_t kind = data[1] % 6;  // 4 and 5 reach the argument checks
  const std::size_t devOrderSize = std::min<std::size_t>(data[2], size - 3);
  const auto restore = fuzz.RestoreAtEnd();
  fuzz.SetDevOrder(data + 3, devOrderSize);

  // The payload is the input's tail, so reading past it reads past libFuzzer's own allocation.
  const std::uint8_t* payloadAt = data + 3 + devOrderSize;
  const std::size_t payloadSize = size - 3 - devOrderSize;
  void* payload = payloadSize == 0 ? nullptr : const_cast<std::uint8_t*>(payloadAt);
  BOOT_LIST_PROTOCOL* protocol = &mBootListProtocol;
  const std::uint32_t oneShot = (data[1] & 0x80) != 0 ? 5 : 3;

  switch (operation) {
    case 0:
      protocol->SetBootList(protocol, kind, 6, payloadSize, payload);
      break;
    case 1:
      protocol->SetBootList(protocol, kind, 4, payloadSize, payload);
      break;
    case 2:
      protocol->SetBootList(protocol, kind, oneShot, payloadSize, payload);
      break;
    case 3:
      protocol->SetBootOrder(protocol, kind, 6, payloadSize, payload);
      break;
    case 4:
      protocol->SetBootOrder(protocol, kind, 4, payloadSize, payload);
      break;
    case 5:
      protocol->SetBootOrder(protocol, kind, oneShot, payloadSize, payload);
      break;
    case 6:
      protocol->SetBootOption(protocol, static_cast<UINT16>(data[1] & 0x7), payloadSize, payload);
      break;
    default: {
      UINT16 number = 0;
      protocol->AddBootOption(protocol, &number, payloadSize, payload, data[1] & 1);
      break;
    }
  }

  // Read back one list and one order, the kind and source the input picks (reading all 25 back on
  // every input cost more than everything else), then, when the input asks for it, rewrite BootOrder
  // so the reorder walks every stored option.
  constexpr std::uint32_t kSources[] = {0, 3, 4, 5, 6};
  const std::uint32_t readBack = (data[0] >> 3) % 25;
  const std::uint32_t getKind = readBack % 5;
  const std::uint32_t source = kSources[readBack / 5];
  UINTN resultSize = 0;
  void* result = nullptr;
  FreeResult(protocol->GetBootList(protocol, getKind, source, &resultSize, &result), result);
  if (getKind < 4) {
    result = nullptr;
    FreeResult(protocol->GetBootOrder(protocol, getKind, source, &resultSize, &result), result);
  }
  if ((data[1] & 0x40) == 0) {
    return 0;
  }
  UINTN orderSize = 0;
  void* order = nullptr;
  if (!EFI_ERROR(protocol->GetBootOrder(protocol, 1, 6, &orderSize, &order))) {
    protocol->SetBootOrder(protocol, 2, 6, orderSize, order);
    if (orderSize >= 2) {
      UINT16 first;
      std::memcpy(&first, order, sizeof(first));
      protocol->DeleteBootOption(protocol, first);
    }
    HeapFreePool(order);
  }
  return 0;
}
