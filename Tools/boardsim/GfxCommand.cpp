// boardsim smi | gfx | acpi | s3: the switchable-graphics platform after a boot of the board.
//   smi VALUE --eax .. --ebx .. --ecx ..   a software SMI as the video BIOS raises it, registers before and after
//   gfx                                     the NVS areas decoded, DgpuInfoProtocol's record and members
//   acpi [--out DIR]                        the installed ACPI tables, written out as .aml files
//   s3                                      suspend to RAM and resume through the recorded boot script
#include <Guid/HybridGfxNvsArea.h>
#include <Protocol/DgpuInfo.h>

#include <cstdio>
#include <cstring>

#include "AcpiSupport.h"
#include "Board/UserText.h"
#include "BootScriptSave.h"
#include "Commands.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "GpuPower.h"
#include "HybridGfxInfoProducer.h"
#include "Machine/Gpu/GpuFunction.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "SuspendResume.h"

namespace boardsim {
namespace {

// Implements the smi, gfx, acpi and s3 subcommands; each boots the board and records one report
// step. Every subcommand except acpi first passes the Pci check, while acpi needs AcpiSupport
// instead. GpuFunctions samples the discrete GPU's PCI functions, so smi and s3 can compare them
// before and after. Each step carries JSON fields and a details list of text lines, and is added
// to the report and emitted. AddGraphicsSummary adds to a step its caller built and does not boot.
std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// Names only these three statuses; any other value prints as 16 hex digits.
std::string StatusText(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_UNSUPPORTED:
      return "EFI_UNSUPPORTED";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    default:
      return Hex(status, 16);
  }
}

// The graphics platform of a booted board; a UsageError when the board has none.
sim::PciConfigSpace& Pci(BootedBoard& booted) {
  // Both the PCI space and GpuPower must exist; if either is missing, the board counts as having
  // no graphics platform.
  sim::PciConfigSpace* pci = booted.machine->Platform().Find<sim::PciConfigSpace>();
  if (pci == nullptr || booted.machine->Platform().Find<sim::GpuPower>() == nullptr) {
    throw UsageError("the board has no graphics platform (no \"graphics\" section)");
  }
  return *pci;
}

// The discrete GPU's functions as the machine routes them now: "01:00.0 10de:0df4 present".
json GpuFunctions(sim::PciConfigSpace& pci) {
  json list = json::array();
  // Lists only GPU functions. A function is present when the config space routes its own address
  // back to it and it is powered; otherwise its ids are not read. The register at offset 0x40 is
  // peeked on the function itself, even when it is absent.
  for (sim::PciFunction* function : pci.Functions()) {
    if (dynamic_cast<sim::GpuFunction*>(function) == nullptr) {
      continue;
    }
    const sim::PciLocation& at = function->Location();
    const sim::PciFunction* routed = pci.Route(at.bus, at.device, at.function);
    const bool present = routed == function && function->Powered();
    list.push_back({{"address", sim::FormatPciLocation(at)},
                    {"present", present},
                    {"ids", present ? Hex(function->PeekConfig(0, 4), 8) : "absent (reads all ones)"},
                    {"subsystem", Hex(function->PeekConfig(0x40, 4), 8)}});
  }
  return list;
}

// Adds one line per function, prefixed by the when text. The callers pad "after " to six
// characters so its lines align with "before".
void AddGpuLines(json& details, const json& functions, const std::string& when) {
  for (const auto& f : functions) {
    details.push_back(when + " " + f["address"].get<std::string>() + ": " +
                      (f["present"].get<bool>() ? "present, ids " + f["ids"].get<std::string>() +
                                                      ", subsystem register " + f["subsystem"].get<std::string>()
                                                : std::string("absent (reads all ones)")));
  }
}

// Only the six general registers are shown, each as 8 hex digits.
json Registers(const sim::CpuRegisters& r) {
  return {{"eax", Hex(r.eax, 8)}, {"ebx", Hex(r.ebx, 8)}, {"ecx", Hex(r.ecx, 8)},
          {"edx", Hex(r.edx, 8)}, {"esi", Hex(r.esi, 8)}, {"edi", Hex(r.edi, 8)}};
}

std::string RegisterLine(const json& r) {
  return "EAX " + r["eax"].get<std::string>() + "  EBX " + r["ebx"].get<std::string>() + "  ECX " +
         r["ecx"].get<std::string>() + "  EDX " + r["edx"].get<std::string>() + "  ESI " + r["esi"].get<std::string>() +
         "  EDI " + r["edi"].get<std::string>();
}

struct SmiOptions {
  CommonOptions common;
  std::string value;
  std::string eax, ebx, ecx, edx, esi, edi;
};

// Parses the SMI value and the registers before booting; a register not given is 0.
void RunSmi(const SmiOptions& options, int& exitCode) {
  const auto value = static_cast<std::uint8_t>(NumberArgument(options.value, 0xFF, "SMI value"));
  sim::CpuRegisters in;
  const auto reg = [](const std::string& text, const char* name) {
    return text.empty() ? 0u : static_cast<std::uint32_t>(NumberArgument(text, 0xFFFFFFFF, name));
  };
  in.eax = reg(options.eax, "--eax");
  in.ebx = reg(options.ebx, "--ebx");
  in.ecx = reg(options.ecx, "--ecx");
  in.edx = reg(options.edx, "--edx");
  in.esi = reg(options.esi, "--esi");
  in.edi = reg(options.edi, "--edi");

  BootedBoard booted = BootBoard(options.common);
  sim::Platform& platform = booted.machine->Platform();
  sim::PciConfigSpace& pci = Pci(booted);
  sim::SmiController& smi = *sim::SmiController::Find(platform);
  const sim::GpuPower& power = platform.Get<sim::GpuPower>();

  const json gpuBefore = GpuFunctions(pci);
  // The SMI count is sampled before the write, so the title reports how many SMIs this one write
  // caused.
  const std::uint64_t taken = smi.Taken();
  // The registers are set before the port write so the handler sees them, and read back right
  // after it as the result.
  smi.Registers() = in;
  platform.Io().Write(0xB2, 1, value);
  const sim::CpuRegisters out = smi.Registers();
  const json gpuAfter = GpuFunctions(pci);

  json step = booted.recorder->Step("smi");
  step["title"] =
      "software SMI " + Hex(value, 2) + " (out 0xB2): " + std::to_string(smi.Taken() - taken) + " SMI(s) taken";
  step["value"] = value;
  step["before"] = Registers(in);
  step["after"] = Registers(out);
  step["gpuBefore"] = gpuBefore;
  step["gpuAfter"] = gpuAfter;
  json details = json::array();
  details.push_back("before: " + RegisterLine(step["before"]));
  details.push_back("after:  " + RegisterLine(step["after"]));
  // The power port is reported only when GpuPower has a device.
  if (power.Device() != nullptr) {
    step["powerPort"] = {{"port", Hex(power.Device()->Port(), 4)},
                         {"mask", Hex(power.Device()->Mask(), 8)},
                         {"value", Hex(power.Device()->Value(), 8)},
                         {"powered", power.Device()->Powered()}};
    details.push_back("GPU power port " + Hex(power.Device()->Port(), 4) + " = " + Hex(power.Device()->Value(), 8) +
                      " (mask " + Hex(power.Device()->Mask(), 8) + "): GPU " +
                      (power.Device()->Powered() ? "powered" : "off"));
  }
  AddGpuLines(details, gpuBefore, "before");
  AddGpuLines(details, gpuAfter, "after ");
  step["details"] = details;
  booted.AddStep(std::move(step));
  Emit(options.common, booted.report);
  exitCode = booted.imagesFailed ? kExitRefused : 0;
}

template <class Area>
const Area* AreaAt(sim::Platform& platform, std::uint32_t address) {
  // Address 0 means the area is absent. Otherwise, sizeof(Area) bytes at that physical address are
  // viewed as the area.
  return address == 0 ? nullptr : reinterpret_cast<const Area*>(platform.Memory().Physical(address, sizeof(Area)));
}

// Always takes 16 bytes, so bytes must point at that many. Non-printable characters become '.'.
std::string Signature(const char* bytes) {
  std::string text(bytes, 16);
  for (char& c : text) {
    c = c >= 0x20 && c < 0x7F ? c : '.';
  }
  return text;
}

void RunGfx(const CommonOptions& options, int& exitCode) {
  BootedBoard booted = BootBoard(options);
  sim::Platform& platform = booted.machine->Platform();
  sim::PciConfigSpace& pci = Pci(booted);
  // The NVS addresses come from the producer's record, and a zero address shows that vendor's area
  // as none.
  const HYBRID_GFX_PLATFORM_RECORD* record = platform.Get<sim::HybridGfxInfoProducer>().Record();

  json step = booted.recorder->Step("gfx");
  step["title"] = "switchable graphics";
  json details = json::array();
  json areas = json::object();
  if (const auto* nv = AreaAt<NVIDIA_GFX_NVS_AREA>(platform, record->NvidiaAreaAddress)) {
    json ids = json::array();
    for (std::uint32_t id : nv->DisplayIdList) {
      ids.push_back(Hex(id, 8));
    }
    areas["nvidia"] = {{"address", Hex(record->NvidiaAreaAddress, 8)},
                       {"signature", Signature(nv->Signature)},
                       {"lengthKb", nv->AreaLengthKb},
                       {"revision", Hex(nv->AreaRevision, 4)},
                       {"areaAddress", Hex(nv->AreaAddress, 8)},
                       {"romImageLength", nv->RomImageLength},
                       {"config", {nv->Config[0], nv->Config[1], nv->Config[2]}},
                       {"displayIds", ids},
                       {"displayMaskA", Hex(nv->DisplayMaskA, 4)},
                       {"displayMaskB", Hex(nv->DisplayMaskB, 4)}};
    details.push_back("NVIDIA area at " + Hex(record->NvidiaAreaAddress, 8) + ": \"" + Signature(nv->Signature) +
                      "\", " + std::to_string(nv->AreaLengthKb) + " KiB, revision " + Hex(nv->AreaRevision, 4) +
                      ", own address " + Hex(nv->AreaAddress, 8));
    // Reports the address 0x400 past the area's start, for example 0x7A000400 for an area at
    // 0x7A000000.
    details.push_back("  option-ROM copy: " + std::to_string(nv->RomImageLength) + " bytes at " +
                      Hex(record->NvidiaAreaAddress + 0x400u, 8) + "; display masks A " + Hex(nv->DisplayMaskA, 4) +
                      " B " + Hex(nv->DisplayMaskB, 4));
    std::string idLine = "  display ids:";
    for (const auto& id : ids) {
      idLine += " " + id.get<std::string>();
    }
    details.push_back(idLine);
  } else {
    details.push_back("NVIDIA area: none");
  }
  if (const auto* amd = AreaAt<AMD_GFX_NVS_AREA>(platform, record->AmdAreaAddress)) {
    areas["amd"] = {{"address", Hex(record->AmdAreaAddress, 8)},
                    {"signature", Signature(amd->Signature)},
                    {"lengthKb", amd->AreaLengthKb},
                    {"revision", Hex(amd->AreaRevision, 4)},
                    {"areaAddress", Hex(amd->AreaAddress, 8)},
                    {"displayMaskA", Hex(amd->DisplayMaskA, 4)},
                    {"displayMaskB", Hex(amd->DisplayMaskB, 4)}};
    details.push_back("AMD area at " + Hex(record->AmdAreaAddress, 8) + ": \"" + Signature(amd->Signature) + "\", " +
                      std::to_string(amd->AreaLengthKb) + " KiB, revision " + Hex(amd->AreaRevision, 4) +
                      ", display masks A " + Hex(amd->DisplayMaskA, 4) + " B " + Hex(amd->DisplayMaskB, 4));
  } else {
    details.push_back("AMD area: none");
  }
  step["areas"] = areas;

  // The protocol is looked up in the SMM database, and a null entry counts as not published.
  const auto found = platform.SmmDatabase().LocateProtocol(gDgpuInfoProtocolGuid);
  if (found && *found != nullptr) {
    // The members are SMM code: call them as SMM code does.
    sim::SmmMode smm(platform.Get<sim::Smm>());
    const auto* info = static_cast<const DGPU_INFO_PROTOCOL*>(*found);
    UINT16 first = 0;
    UINT16 second = 0;
    UINT64 value = 0;
    const EFI_STATUS masks = info->GetDisplayMasks(&first, &second);
    const EFI_STATUS query = info->QueryVideoValue(&value);
    const EFI_STATUS unsupported = info->DgpuUnsupported();
    // GpuAddress packs the bus in bits 16-23, the device in bits 11-15 and the function in bits
    // 8-10. For example, 0x00010800 gives bus 1, device 1, function 0.
    const std::string gpu = sim::FormatPciLocation({static_cast<std::uint8_t>(info->GpuAddress >> 16),
                                                    static_cast<std::uint8_t>((info->GpuAddress >> 11) & 0x1F),
                                                    static_cast<std::uint8_t>((info->GpuAddress >> 8) & 7)});
    step["dgpuInfo"] = {
        {"gpuAddress", Hex(info->GpuAddress, 8)},
        {"gpu", gpu},
        {"vendorId", Hex(info->GpuVendorId, 4)},
        {"deviceId", Hex(info->GpuDeviceId, 4)},
        {"infoWord", Hex(info->GpuInfoWord, 4)},
        {"getDisplayMasks", {{"status", StatusText(masks)}, {"first", Hex(first, 4)}, {"second", Hex(second, 4)}}},
        {"queryVideoValue", {{"status", StatusText(query)}, {"value", Hex(value, 8)}}},
        {"dgpuUnsupported", StatusText(unsupported)}};
    details.push_back("DgpuInfoProtocol: GPU " + gpu + " (" + Hex(info->GpuAddress, 8) + ") " +
                      Hex(info->GpuVendorId, 4) + ":" + Hex(info->GpuDeviceId, 4) + ", info word " +
                      Hex(info->GpuInfoWord, 4));
    // The outputs of a failed call are left out of the text, though the JSON still shows their
    // values.
    details.push_back("  GetDisplayMasks: " + StatusText(masks) +
                      (EFI_ERROR(masks) ? "" : " (first " + Hex(first, 4) + ", second " + Hex(second, 4) + ")"));
    details.push_back("  QueryVideoValue: " + StatusText(query) + (EFI_ERROR(query) ? "" : " (" + Hex(value, 8) + ")"));
    details.push_back("  DgpuUnsupported: " + StatusText(unsupported));
  } else {
    step["dgpuInfo"] = nullptr;
    details.push_back("DgpuInfoProtocol: not published");
  }
  const json gpu = GpuFunctions(pci);
  step["gpu"] = gpu;
  AddGpuLines(details, gpu, "GPU");
  json script = json::array();
  // Each recorded boot-script entry appears both in the JSON and as a details line.
  for (const sim::BootScriptEntry& entry : platform.Get<sim::BootScriptSave>().Entries()) {
    script.push_back(entry.Describe());
    details.push_back("S3 boot script: " + entry.Describe());
  }
  step["bootScript"] = script;
  step["details"] = details;
  booted.AddStep(std::move(step));
  Emit(options, booted.report);
  exitCode = booted.imagesFailed ? kExitRefused : 0;
}

// Unlike the other subcommands, this one calls FinishBoot before listing, and it needs AcpiSupport
// rather than the Pci check.
void RunAcpi(const CommonOptions& options, const std::string& out, int& exitCode) {
  BootedBoard booted = BootBoard(options);
  FinishBoot(booted);
  sim::Platform& platform = booted.machine->Platform();
  const sim::AcpiSupport* acpi = platform.Find<sim::AcpiSupport>();
  if (acpi == nullptr) {
    throw UsageError("the board has no ACPI support (no \"graphics\" section)");
  }
  json step = booted.recorder->Step("acpi");
  step["title"] = "ACPI tables: " + std::to_string(acpi->Tables().size()) + " installed";
  step["rsdp"] = acpi->Rsdp() == 0 ? json(nullptr) : json(Hex(acpi->Rsdp(), 8));
  json tables = json::array();
  json details = json::array();
  details.push_back(acpi->Rsdp() == 0 ? "RSDP: not published" : "RSDP at " + Hex(acpi->Rsdp(), 8));
  // WriteTables returns one path per table, in the order of Tables(), and the loop indexes files
  // in parallel with it. Without --out, the files go under the state directory's acpi/.
  const std::vector<std::filesystem::path> files =
      acpi->WriteTables(out.empty() ? StateDir(options) / "acpi" : std::filesystem::path(out));
  for (std::size_t i = 0; i < acpi->Tables().size(); ++i) {
    const sim::AcpiTableEntry& entry = acpi->Tables()[i];
    const auto bytes = entry.Bytes();
    // An ACPI table is valid when all its bytes sum to 0 modulo 256, and the wrapping uint8 sum
    // gives exactly that.
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) {
      sum = static_cast<std::uint8_t>(sum + b);
    }
    tables.push_back({{"signature", entry.Signature()},
                      {"oemTableId", entry.OemTableId()},
                      {"length", bytes.size()},
                      {"address", Hex(reinterpret_cast<std::uintptr_t>(entry.table), 8)},
                      {"checksumValid", sum == 0},
                      {"file", files[i].string()}});
    details.push_back(entry.Signature() + " \"" + entry.OemTableId() + "\" " + std::to_string(bytes.size()) +
                      " bytes at " + Hex(reinterpret_cast<std::uintptr_t>(entry.table), 8) + ", checksum " +
                      (sum == 0 ? "valid" : "INVALID") + " -> " + files[i].string());
  }
  step["tables"] = tables;
  step["details"] = details;
  booted.AddStep(std::move(step));
  Emit(options, booted.report);
  exitCode = booted.imagesFailed ? kExitRefused : 0;
}

void RunS3(const CommonOptions& options, int& exitCode) {
  BootedBoard booted = BootBoard(options);
  sim::Platform& platform = booted.machine->Platform();
  sim::PciConfigSpace& pci = Pci(booted);
  const json before = GpuFunctions(pci);
  json details = json::array();
  AddGpuLines(details, before, "before suspend");
  const sim::S3Report s3 = sim::SuspendAndResume(platform, pci);
  // Each replayed entry's description becomes a details line.
  for (const std::string& line : s3.script) {
    details.push_back("replayed: " + line);
  }
  const json after = GpuFunctions(pci);
  // The script leaves the bridge unrouted: read the GPU's registers where they are kept.
  json kept = json::array();
  // restored starts false when no GPU function existed before suspend, so an empty list never
  // counts as restored.
  bool restored = !before.empty();
  for (std::size_t i = 0; i < after.size(); ++i) {
    sim::PciFunction* function = nullptr;
    // Finds the function whose formatted address matches the after entry, so its register can be
    // read directly.
    for (sim::PciFunction* candidate : pci.Functions()) {
      if (sim::FormatPciLocation(candidate->Location()) == after[i]["address"].get<std::string>()) {
        function = candidate;
      }
    }
    // Peeked on the function itself, so the value is read even when the bridge routes nothing to
    // it.
    const std::string value = Hex(function->PeekConfig(0x40, 4), 8);
    kept.push_back({{"address", after[i]["address"]}, {"subsystem", value}});
    details.push_back("after resume " + after[i]["address"].get<std::string>() + ": subsystem register " + value +
                      (i < before.size() && before[i]["subsystem"] == value ? " (as before suspend)"
                                                                            : " (differs from before suspend)") +
                      (after[i]["present"].get<bool>() ? "" : ", not routed (bridge left unassigned)"));
    // Every function must match the before entry at the same index; a single difference, or an
    // extra function, clears restored.
    restored = restored && i < before.size() && before[i]["subsystem"] == value;
  }
  json step = booted.recorder->Step("s3");
  step["title"] = "S3 suspend and resume: " + std::to_string(s3.replayed) + " boot-script entr" +
                  (s3.replayed == 1 ? "y" : "ies") + " replayed, subsystem value " +
                  (restored ? "restored" : "NOT restored");
  step["gpuBefore"] = before;
  step["gpuAfter"] = kept;
  step["script"] = s3.script;
  step["replayed"] = s3.replayed;
  step["skipped"] = s3.skipped;
  step["bridgesCleared"] = s3.bridgesCleared;
  step["restored"] = restored;
  step["details"] = details;
  booted.AddStep(std::move(step));
  Emit(options, booted.report);
  exitCode = booted.imagesFailed || !restored ? kExitRefused : 0;
}

}  // namespace

void AddGraphicsSummary(sim::Platform& platform, json& step) {
  // Adds to a step the caller built, without booting. It returns before touching the step when the
  // board has no ACPI support, and otherwise appends to step["details"].
  const sim::AcpiSupport* acpi = platform.Find<sim::AcpiSupport>();
  if (acpi == nullptr) {
    return;
  }
  json tables = json::array();
  for (const sim::AcpiTableEntry& entry : acpi->Tables()) {
    tables.push_back(
        {{"signature", entry.Signature()}, {"oemTableId", entry.OemTableId()}, {"length", entry.Bytes().size()}});
    // The line names the state directory's acpi path, but this function writes no file.
    step["details"].push_back("ACPI table " + entry.Signature() + " \"" + entry.OemTableId() + "\" installed (" +
                              std::to_string(entry.Bytes().size()) + " bytes), written to " +
                              (platform.Config().stateDir / "acpi").string());
  }
  step["acpiTables"] = tables;
  const auto found = platform.SmmDatabase().LocateProtocol(gDgpuInfoProtocolGuid);
  const auto* info = found ? static_cast<const DGPU_INFO_PROTOCOL*>(*found) : nullptr;
  // SmmMode is entered whether or not the protocol was found, and it lasts to the end of the
  // function, covering the reads of info.
  sim::SmmMode smm(platform.Get<sim::Smm>());  // the record lies in SMRAM
  step["dgpuInfo"] = info == nullptr ? json(nullptr)
                                     : json({{"vendorId", Hex(info->GpuVendorId, 4)},
                                             {"deviceId", Hex(info->GpuDeviceId, 4)},
                                             {"gpuAddress", Hex(info->GpuAddress, 8)}});
  step["details"].push_back(info == nullptr ? std::string("DgpuInfoProtocol: not published")
                                            : "DgpuInfoProtocol published: GPU " + Hex(info->GpuVendorId, 4) + ":" +
                                                  Hex(info->GpuDeviceId, 4) + " at " + Hex(info->GpuAddress, 8));
}

// Each subcommand's options sit in a shared_ptr captured by its callback, so the fields CLI11
// binds stay alive after this returns.
void AddGfxCommands(CLI::App& app, int& exitCode) {
  auto smi = std::make_shared<SmiOptions>();
  CLI::App* smiCommand = app.add_subcommand(
      "smi", "boot, then raise a software SMI (out 0xB2) with the given registers, as the video BIOS does");
  smiCommand->add_option("value", smi->value, "the byte written to APM_CNT (0x62: the NVIDIA video BIOS's SMI)")
      ->required();
  for (auto [name, field] : {std::pair{"--eax", &smi->eax},
                             {"--ebx", &smi->ebx},
                             {"--ecx", &smi->ecx},
                             {"--edx", &smi->edx},
                             {"--esi", &smi->esi},
                             {"--edi", &smi->edi}}) {
    // name + 2 skips the leading "--", so the help reads "the caller's eax (default 0)".
    smiCommand->add_option(name, *field, std::string("the caller's ") + (name + 2) + " (default 0)");
  }
  AddCommonOptions(*smiCommand, smi->common);
  smiCommand->callback([smi, &exitCode] { RunSmi(*smi, exitCode); });

  auto gfx = std::make_shared<CommonOptions>();
  CLI::App* gfxCommand =
      app.add_subcommand("gfx", "boot, then show the graphics NVS areas, DgpuInfoProtocol and the S3 boot script");
  AddCommonOptions(*gfxCommand, *gfx);
  gfxCommand->callback([gfx, &exitCode] { RunGfx(*gfx, exitCode); });

  auto acpi = std::make_shared<CommonOptions>();
  auto out = std::make_shared<std::string>();
  CLI::App* acpiCommand = app.add_subcommand("acpi", "boot, then list the installed ACPI tables and write them out");
  acpiCommand->add_option("--out", *out, "directory for the .aml files (default: the state directory's acpi/)");
  AddCommonOptions(*acpiCommand, *acpi);
  acpiCommand->callback([acpi, out, &exitCode] { RunAcpi(*acpi, *out, exitCode); });

  auto s3 = std::make_shared<CommonOptions>();
  CLI::App* s3Command =
      app.add_subcommand("s3", "boot, then suspend to RAM and resume through the recorded S3 boot script");
  AddCommonOptions(*s3Command, *s3);
  s3Command->callback([s3, &exitCode] { RunS3(*s3, exitCode); });
}

}  // namespace boardsim
