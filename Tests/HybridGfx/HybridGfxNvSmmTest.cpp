// HybridGfxNvSmm dispatched (after the NVIDIA ACPI driver) on a notebook with SMM: the video BIOS's
// software SMI 0x62, the power sequence, the graphics-init set-up and DgpuInfoProtocol.
#include <Protocol/DgpuInfo.h>

#include "GfxFixture.h"
#include "SuspendResume.h"

namespace gfx_test {
namespace {

constexpr std::uint8_t kSwSmi = 0x62;

// The NVIDIA GPU as first display controller: no integrated one in front of it.
std::vector<sim::PciFunctionSpec> NvidiaOnlyMachine() {
  // Removing the third function, the integrated controller, puts the NVIDIA GPU first among
  // display controllers.
  auto functions = NvidiaMachine();
  functions.erase(functions.begin() + 2);
  return functions;
}

class NvSmmTest : public GfxTest {
 protected:
  NvSmmTest() { withSmm_ = true; }

  void Start(std::uint8_t setting64, std::uint8_t setting1627,
             const std::vector<sim::PciFunctionSpec>& functions = NvidiaMachine()) {
    // Going by the cases, setting 64 selects hybrid mode (0x10 registers the software SMI handler,
    // 0x00 does not) and setting 1627 selects power control. Both are preset before Boot so the
    // drivers read them at start.
    settingPresets_ = {{64, setting64}, {1627, setting1627}};
    Boot(functions, {}, {}, {"HybridGfxNvAcpi", "HybridGfxNvSmm"});
  }

  DGPU_INFO_PROTOCOL* DgpuInfo() {
    const auto found = platform_->SmmDatabase().LocateProtocol(gDgpuInfoProtocolGuid);
    return found ? static_cast<DGPU_INFO_PROTOCOL*>(*found) : nullptr;
  }
  bool BootMarker() { return platform_->BootDatabase().LocateProtocol(gDgpuInfoProtocolGuid).has_value(); }

  // Returns 0xFFFFFFFF when the function is absent, which is also what a powered-off GPU reads as
  // in the power sequence.
  std::uint32_t Config(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t offset) {
    sim::PciFunction* target = pci_->Find({bus, device, function});
    return target == nullptr ? 0xFFFFFFFF : target->PeekConfig(offset, 4);
  }
  std::uint32_t AreaAddress() { return info_->Record()->NvidiaAreaAddress; }
};

TEST_F(NvSmmTest, SoftwareSmiSubFunctionsOnTheSavedRegisters) {
  struct Case {
    const char* name;
    std::uint8_t setting1627;
    std::uint32_t eax, ebx, ecx;
    std::uint32_t wantEax, wantEbx, wantEcx;
    bool wantRomAddress;
  };
  // EAX 0x5F00 comes back shifted right by eight, and EBX's low byte picks the sub-function.
  // Sub-function 0 sets EBX 0x11, and ECX 0x2081 only when ECX was 0x4F50 with power control on,
  // else 0x0001. Sub-function 7 puts the ROM copy address in EDI, turning EBX 0x12340007 into
  // 0x1234. Sub-function 0x0D without power control returns EAX 0x35F.
  const std::vector<Case> cases = {
      {"identify with the query value", 1, 0x5F00, 0x00000000, 0x4F50, 0x5F, 0x11, 0x2081, false},
      {"identify with another value", 1, 0x5F00, 0x00000000, 0x0000, 0x5F, 0x11, 0x0001, false},
      {"identify without power control", 0, 0x5F00, 0x00000000, 0x4F50, 0x5F, 0x11, 0x0001, false},
      {"ROM copy address, EBX upper half kept", 1, 0x5F00, 0x12340007, 0x0000, 0x5F, 0x1234, 0x0000, true},
      {"power without power control", 0, 0x5F00, 0x0000000D, 0x0001, 0x35F, 0x0000, 0x0001, false},
      {"unknown sub-function: EAX shifted only", 1, 0xABCD5F00, 0x00AA0055, 0x0007, 0xABCD5F, 0x00AA, 0x0007, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(0x10, c.setting1627);
    // EDI is preloaded with 0xEEEEEEEE so that every sub-function other than the ROM-copy one can
    // be seen to leave it alone.
    const sim::CpuRegisters out = SoftwareSmi(kSwSmi, c.eax, c.ebx, c.ecx, 0xEEEEEEEE);
    EXPECT_EQ(out.eax, c.wantEax);
    EXPECT_EQ(out.ebx, c.wantEbx);
    EXPECT_EQ(out.ecx, c.wantEcx);
    EXPECT_EQ(out.edi, c.wantRomAddress ? AreaAddress() + 0x400 : 0xEEEEEEEE);
  }
}

TEST_F(NvSmmTest, PowerOffThenOnFollowsThePortEcAndStallSequence) {
  Start(0x10, 1);
  const std::uint16_t port = power_->Device()->Port();
  const std::uint32_t mask = power_->Device()->Mask();
  // Start itself talks to the EC and the I/O ports, so both records are emptied to count only the
  // SMI's own traffic.
  ec_->calls.clear();
  platform_->Io().ClearTrace();

  // ECX 0 asks for power off, and EBX returns the resulting state.
  sim::CpuRegisters out = SoftwareSmi(kSwSmi, 0x5F00, 0x0D, 0x00);
  EXPECT_EQ(out.eax, 0x5Fu);
  EXPECT_EQ(out.ebx, 0u);
  EXPECT_FALSE(power_->Device()->Powered());
  EXPECT_EQ(Config(1, 0, 0, 0), 0xFFFFFFFFu) << "the GPU is gone from PCI";
  ASSERT_EQ(ec_->calls.size(), 1u);
  // Power off sends command 0x0E with {2, 0} and power on sends {2, 1}, while start-up sends bytes
  // beginning with 1.
  EXPECT_EQ(ec_->calls[0].command, 0x0E);
  EXPECT_EQ(ec_->calls[0].bytes, (std::vector<std::uint8_t>{2, 0}));

  ec_->calls.clear();
  platform_->Io().ClearTrace();
  const std::uint64_t start = platform_->Clock().Now();
  out = SoftwareSmi(kSwSmi, 0x5F00, 0x0D, 0x01);
  EXPECT_EQ(out.eax, 0x5Fu);
  EXPECT_EQ(out.ebx, 1u);
  EXPECT_TRUE(power_->Device()->Powered());
  EXPECT_EQ(Config(1, 0, 0, 0), 0x0DF410DEu);

  // Only I/O-port writes to the power port are kept, timed from just before the SMI.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> portWrites;  // time, value
  for (const sim::IoAccess& access : platform_->Io().Trace()) {
    if (access.write && !access.mmio && access.address == port) {
      portWrites.emplace_back(access.timeNs - start, access.value);
    }
  }
  ASSERT_EQ(portWrites.size(), 2u);
  EXPECT_EQ(portWrites[0].second & mask, 0u) << "bits cleared first";
  EXPECT_EQ(portWrites[1].second & mask, mask);
  ASSERT_EQ(ec_->calls.size(), 1u);
  EXPECT_EQ(ec_->calls[0].bytes, (std::vector<std::uint8_t>{2, 1}));
  // On power-on, the write clearing the mask bits and the EC command come at the same simulated
  // time, the write setting them 300 µs later, and the SMI returns 100 µs after that. With the
  // first write at t, the second is at t + 300000 ns and the return at t + 400000 ns.
  EXPECT_EQ(ec_->calls[0].timeNs - start, portWrites[0].first) << "EC told right after the port";
  EXPECT_EQ(portWrites[1].first - portWrites[0].first, 300'000u) << "300 us stall";
  EXPECT_EQ(platform_->Clock().Now() - start - portWrites[1].first, 100'000u) << "100 us stall after";

  ec_->status = EFI_DEVICE_ERROR;
  // A failed EC command puts 0x100 above the 0x5F, where missing power control puts 0x300.
  EXPECT_EQ(SoftwareSmi(kSwSmi, 0x5F00, 0x0D, 0x01).eax, 0x15Fu) << "a failed EC command fails the operation";
}

TEST_F(NvSmmTest, StartTellsTheEcTheConfiguration) {
  struct Case {
    const char* name;
    std::uint8_t setting64, setting1627;
    std::vector<sim::PciFunctionSpec> functions;
    std::vector<std::uint8_t> bytes;  // of command 0x0E; empty: none sent
  };
  // With power control on, the EC hears {1, 3}. Without it, the bytes depend on the first display
  // controller: NVIDIA gives {1, 0} and an integrated controller alone gives {1, 3}. An integrated
  // controller ahead of the NVIDIA GPU sends nothing, and so does a non-hybrid setting.
  const std::vector<Case> cases = {
      {"power control on", 0x10, 1, NvidiaMachine(), {1, 3}},
      {"NVIDIA first", 0x10, 0, NvidiaOnlyMachine(), {1, 0}},
      {"Intel first with the NVIDIA after it", 0x10, 0, NvidiaMachine(), {}},
      {"Intel alone", 0x10, 0, BaseMachine(), {1, 3}},
      {"not hybrid: no handler, no EC", 0x00, 1, NvidiaMachine(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.setting64, c.setting1627, c.functions);
    std::vector<std::uint8_t> sent;
    // Only the last 0x0E command counts.
    for (const auto& call : ec_->calls) {
      if (call.command == 0x0E) {
        sent = call.bytes;
      }
    }
    EXPECT_EQ(sent, c.bytes);
    // The software SMI handler is registered only in hybrid mode.
    EXPECT_EQ(swSmi_->Registrations().size(), c.setting64 == 0x10 ? 1u : 0u);
  }
}

TEST_F(NvSmmTest, GraphicsInitProgramsTheSubsystemRecordsTheScriptAndPublishes) {
  // Even non-hybrid and without power control, the graphics-init handler runs once when the NVIDIA
  // GPU is first.
  Start(0x00, 0, NvidiaOnlyMachine());
  EXPECT_EQ(RaiseSmmEvent(gGfxInitEventGuid), 1u);

  const std::uint32_t subsystem = 0x01401D0A;  // product id << 16 | vendor id
  EXPECT_EQ(Config(1, 0, 0, 0x40), subsystem);
  EXPECT_EQ(Config(1, 0, 1, 0x40), subsystem);
  // 0xFF14 selects bit 2 (bus master), bit 4 and the upper byte of the command register; only bit
  // 2 may be set.
  EXPECT_EQ(Config(1, 0, 0, 0x04) & 0xFF14, 0x0004u) << "bus master on, bits 4 and 8-15 off";
  EXPECT_EQ(Config(1, 0, 0, 0x488), 1u << 25) << "left alone without power control";

  std::vector<std::string> script;
  for (const auto& entry : script_->Entries()) {
    script.push_back(entry.Describe());
  }
  // The script opens bus 1 behind the bridge at 00:01.0, where offset 0x19 holds the secondary and
  // subordinate bus numbers. It then writes the subsystem value to both GPU functions and closes
  // the bridge again, so a replay at resume, when the bridge has lost its bus numbers, still
  // reaches the GPU.
  EXPECT_EQ(script,
            (std::vector<std::string>{
                "pci-write 00:01.0 +0x19 (16 bits) = 0x0101", "pci-write 01:00.0 +0x40 (32 bits) = 0x01401D0A",
                "pci-write 01:00.1 +0x40 (32 bits) = 0x01401D0A", "pci-write 00:01.0 +0x19 (16 bits) = 0x0000"}));

  DGPU_INFO_PROTOCOL* info = DgpuInfo();
  ASSERT_NE(info, nullptr);
  sim::SmmMode inSmm(*smm_);  // the record and its members are SMM's
  EXPECT_TRUE(BootMarker());
  EXPECT_EQ(info->GpuAddress, 0x00010000u);
  EXPECT_EQ(info->GpuVendorId, 0x10DE);
  EXPECT_EQ(info->GpuDeviceId, 0x0DF4);
  EXPECT_EQ(info->GpuInfoWord, 0x0068) << "word at 0xC001A of the video ROM";
  EXPECT_EQ(info->DgpuUnsupported(), EFI_UNSUPPORTED);
  UINT64 value = 0;
  EXPECT_EQ(info->QueryVideoValue(&value), EFI_SUCCESS);
  // 0x40000000 >> 10 = 0x100000.
  EXPECT_EQ(value, 0x40000000u >> 10);

  RaiseSmmEvent(gGfxInitEventGuid);
  EXPECT_EQ(script_->Entries().size(), 4u) << "done once";
}

TEST_F(NvSmmTest, GraphicsInitVariants) {
  struct Case {
    const char* name;
    std::uint8_t setting64, setting1627;
    std::vector<sim::PciFunctionSpec> functions;
    bool published;
    std::size_t scriptEntries;
    std::uint32_t subsystem;  // at 01:00.0 +0x40 afterwards
  };
  auto withoutAudio = NvidiaOnlyMachine();
  withoutAudio.pop_back();
  // Power control on an Intel-first machine makes the subsystem value 0x11401D0A and records four
  // entries without publishing. Without function 1 only its subsystem write is missing, which
  // leaves three entries.
  const std::vector<Case> cases = {
      {"Intel first, not hybrid: fails", 0x00, 0, NvidiaMachine(), false, 0, 0x01401D0A},
      {"Intel first, hybrid with power control: the next one", 0x10, 1, NvidiaMachine(), false, 4, 0x11401D0A},
      {"hybrid without power control: published", 0x10, 0, NvidiaOnlyMachine(), true, 4, 0x01401D0A},
      {"function 1 absent: three entries", 0x00, 0, withoutAudio, true, 3, 0x01401D0A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.setting64, c.setting1627, c.functions);
    RaiseSmmEvent(gGfxInitEventGuid);
    EXPECT_EQ(DgpuInfo() != nullptr, c.published);
    EXPECT_EQ(script_->Entries().size(), c.scriptEntries);
    EXPECT_EQ(Config(1, 0, 0, 0x40), c.subsystem);
  }
}

TEST_F(NvSmmTest, PowerControlClearsTheExtendedBitAndAnEcAnswerOfTwoResets) {
  Start(0x10, 1);
  RaiseSmmEvent(gGfxInitEventGuid);
  // Power control clears bit 25 at 0x488, which the run without power control leaves set.
  EXPECT_EQ(Config(1, 0, 0, 0x488), 0u);
  EXPECT_EQ(platform_->Log().CountOf("reset"), 0u);

  Start(0x10, 1);
  // The EC answers 2 in mailbox byte 2. The driver then turns setting 1627 off, asks for a reset
  // and stops before recording any script.
  ec_->mailbox[2] = 2;
  RaiseSmmEvent(gGfxInitEventGuid);
  EXPECT_EQ(platform_->Log().CountOf("reset"), 1u);
  EXPECT_EQ(settings_->Store().Get(gPlatformSettingsGuid, 1627), std::optional(std::vector<std::uint8_t>{0}));
  EXPECT_TRUE(script_->Entries().empty()) << "the set-up ends at the reset";
  EXPECT_EQ(SoftwareSmi(kSwSmi, 0x5F00, 0x0D, 0x01).eax, 0x35Fu) << "power control is off from now on";
}

TEST_F(NvSmmTest, AnAmdControllerFoundIsReportedToThePlatformHooks) {
  // Non-hybrid with the integrated controller first: nothing is reported to the hooks.
  Start(0x00, 0, AmdMachine());
  // The integrated controller is first; without the hybrid bit it is the one examined.
  RaiseSmmEvent(gGfxInitEventGuid);
  EXPECT_TRUE(hooks_->ForeignGpus().empty());

  auto amdFirst = AmdMachine();
  amdFirst.erase(amdFirst.begin() + 2);
  Start(0x00, 0, amdFirst);
  RaiseSmmEvent(gGfxInitEventGuid);
  ASSERT_EQ(hooks_->ForeignGpus().size(), 1u);
  // The pair holds the device id first, then the vendor id.
  EXPECT_EQ(hooks_->ForeignGpus()[0], (std::pair<std::uint16_t, std::uint16_t>{0x6840, 0x1002}));
  EXPECT_EQ(DgpuInfo(), nullptr);
}

TEST_F(NvSmmTest, DisplayMasksAndVideoQuery) {
  Start(0x00, 0, NvidiaOnlyMachine());
  RaiseSmmEvent(gGfxInitEventGuid);
  DGPU_INFO_PROTOCOL* info = DgpuInfo();
  ASSERT_NE(info, nullptr);
  sim::SmmMode inSmm(*smm_);  // the record and its members are SMM's
  NVIDIA_GFX_NVS_AREA* area = NvidiaArea();
  UINT16 first = 0xAAAA;
  UINT16 second = 0xAAAA;
  area->DisplayMaskA = 0x0001;
  area->DisplayMaskB = 0x0082;
  EXPECT_EQ(info->GetDisplayMasks(&first, &second), EFI_UNSUPPORTED) << "state byte 0";
  notify_->SetState(1);
  ASSERT_EQ(info->GetDisplayMasks(&first, &second), EFI_SUCCESS);
  // A 0x0001 and B 0x0082 come out as 0x0101 and 0x0002, so each output is rebuilt from the input
  // bits rather than copied.
  EXPECT_EQ(first, 0x0101);
  EXPECT_EQ(second, 0x0002);
  area->DisplayMaskA = 0xFF00;
  area->DisplayMaskB = 0x00FF;
  ASSERT_EQ(info->GetDisplayMasks(&first, &second), EFI_SUCCESS);
  EXPECT_EQ(first, 0x01FB) << "bit 2 never set";
  EXPECT_EQ(second, 0x0000) << "input bits 8-15 ignored";
  area->DisplayMaskA = 0;
  area->DisplayMaskB = 0;
  EXPECT_EQ(info->GetDisplayMasks(&first, &second), EFI_UNSUPPORTED);
}

TEST_F(NvSmmTest, VideoQueryWaitsForTheLegacyVideoService) {
  // Without the legacy video service at start, the query returns EFI_UNSUPPORTED until the service
  // is published. The driver's protocol notification then makes it work with no new init event.
  withVideoService_ = false;
  Start(0x00, 0, NvidiaOnlyMachine());
  RaiseSmmEvent(gGfxInitEventGuid);
  DGPU_INFO_PROTOCOL* info = DgpuInfo();
  ASSERT_NE(info, nullptr);
  sim::SmmMode inSmm(*smm_);  // the record and its members are SMM's
  UINT64 value = 0;
  EXPECT_EQ(info->QueryVideoValue(&value), EFI_UNSUPPORTED);
  // The service arrives later: the protocol notification picks it up.
  {
    // Publishing is done inside its own nested SMM scope.
    sim::SmmMode mode(*smm_);
    ASSERT_EQ(platform_->Get<sim::LegacyVideoService>().Publish(), EFI_SUCCESS);
  }
  EXPECT_EQ(info->QueryVideoValue(&value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x40000000u >> 10);
}

}  // namespace
}  // namespace gfx_test

namespace gfx_test {
namespace {

TEST_F(NvSmmTest, S3LosesTheSubsystemValueAndOnlyTheScriptBringsItBack) {
  Start(0x10, 1);
  // Without the graphics-init work there is no script: what firmware wrote is lost at suspend.
  sim::PciFunction* gpu = pci_->Find({1, 0, 0});
  // This value is written without any script entry, so resume restores the power-on value.
  gpu->WriteConfig(0x40, 4, 0x12345678);
  sim::S3Report lost = sim::SuspendAndResume(*platform_, *pci_);
  // replayed counts the script entries run at resume.
  EXPECT_EQ(lost.replayed, 0u);
  EXPECT_EQ(gpu->PeekConfig(0x40, 4), 0x01401D0Au) << "back to its power-on value";
  EXPECT_EQ(pci_->Route(1, 0, 0), nullptr) << "the bridge lost its bus numbers";

  // A fresh start followed by the init event records four entries, and the replay restores
  // 0x11401D0A on both functions.
  Start(0x10, 1);
  RaiseSmmEvent(gGfxInitEventGuid);
  gpu = pci_->Find({1, 0, 0});
  ASSERT_EQ(gpu->PeekConfig(0x40, 4), 0x11401D0Au);
  const sim::S3Report resumed = sim::SuspendAndResume(*platform_, *pci_);
  EXPECT_EQ(resumed.replayed, 4u);
  EXPECT_EQ(gpu->PeekConfig(0x40, 4), 0x11401D0Au);
  EXPECT_EQ(pci_->Find({1, 0, 1})->PeekConfig(0x40, 4), 0x11401D0Au);
  EXPECT_EQ(pci_->Route(1, 0, 0), nullptr) << "the script leaves the bridge as it found it";
}

}  // namespace
}  // namespace gfx_test
