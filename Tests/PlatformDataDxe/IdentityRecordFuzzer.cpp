// libFuzzer target: an arbitrary raw section for the identity record (file 0), read by the platform data
// publisher's entry point into name buffers of an arbitrary size.
//
// The driver code is linked in (instrumented for coverage) and runs on a real simulated platform (state
// in memory) that lives for the whole run and is restored between inputs. The section and the name buffers come from
// the C heap at their exact sizes, so a read past the section or a write past a name buffer meets an address-sanitizer
// red zone.
//
// Input: [name capacity in characters] [section bytes]
#include <Platform/PlatformIdentity.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/Platform.h"
#include "FuzzPlatform.h"
#include "PlatformDataDxe.h"

namespace {

struct Input {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::vector<void*> sections;  // handed out during one run, freed after it
};
Input current;

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* /*This*/, const EFI_GUID* NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN /*SectionInstance*/, void** Buffer, UINTN* BufferSize,
                              UINT32* AuthenticationStatus) {
  if (std::memcmp(NameGuid, &gPlatformDataFileGuids[0], sizeof(EFI_GUID)) != 0 || SectionType != EFI_SECTION_RAW) {
    return EFI_NOT_FOUND;
  }
  void* section = std::malloc(current.size == 0 ? 1 : current.size);
  if (section == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (current.size != 0) {
    std::memcpy(section, current.data, current.size);
  }
  current.sections.push_back(section);
  *Buffer = section;
  *BufferSize = current.size;
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

// Set up once; every input starts from the snapshot taken after the set-up, so what the driver
// installs and registers on one input is gone before the next.
struct FuzzPlatform : sim::testing::FuzzPlatform {
  EFI_FIRMWARE_VOLUME2_PROTOCOL volume{};
  PLATFORM_IDENTITY_ENTRY vendor{};
  PLATFORM_IDENTITY_ENTRY product{};
  PLATFORM_IDENTITY_PROTOCOL identity{&vendor, &product};
  EFI_HANDLE image = nullptr;

  FuzzPlatform() {
    volume.ReadSection = ReadSection;
    EFI_HANDLE volumeHandle = nullptr;
    EFI_HANDLE identityHandle = nullptr;
    if (platform->BootDatabase().Install(&volumeHandle, gEfiFirmwareVolume2ProtocolGuid, &volume, "fuzz") !=
            EFI_SUCCESS ||
        platform->BootDatabase().Install(&identityHandle, gPlatformIdentityProtocolGuid, &identity, "fuzz") !=
            EFI_SUCCESS ||
        platform->BootDatabase().Install(&image, kImageTag, nullptr, "fuzz") != EFI_SUCCESS) {
      std::abort();
    }
    Seal();
  }

  // Stands in for the driver's image handle.
  static constexpr EFI_GUID kImageTag = {0x5D3B7C21, 0x9E0A, 0x4F6B, {0xA1, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzPlatform fuzz;
  if (size == 0) {
    return 0;
  }
  const std::uint16_t capacity = data[0] % 48;
  // Zeroed, so that a name the driver did not fill passes the check below.
  auto* vendorName = static_cast<CHAR16*>(std::calloc(capacity == 0 ? 1 : capacity, sizeof(CHAR16)));
  auto* productName = static_cast<CHAR16*>(std::calloc(capacity == 0 ? 1 : capacity, sizeof(CHAR16)));
  fuzz.vendor = {vendorName, 0x1028, capacity, 0};
  fuzz.product = {productName, 0x04A3, capacity, 0};
  current.data = data + 1;
  current.size = size - 1;

  const auto restore = fuzz.RestoreAtEnd();
  PlatformDataDxeEntry(fuzz.image, fuzz.platform->SystemTable());

  // A filled name is terminated within its buffer.
  for (const CHAR16* name : {vendorName, productName}) {
    if (capacity != 0 && name[0] != u'\0') {
      bool terminated = false;
      for (std::uint16_t i = 0; i < capacity && !terminated; ++i) {
        terminated = name[i] == u'\0';
      }
      if (!terminated) {
        std::abort();
      }
    }
  }
  std::free(vendorName);
  std::free(productName);
  for (void* section : current.sections) {
    std::free(section);
  }
  current.sections.clear();
  return 0;
}
