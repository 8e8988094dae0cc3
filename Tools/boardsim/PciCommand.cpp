// boardsim pci: the board's PCI configuration space at power on, in the text form `lspci -xxxx` prints
// (what `lspci -F FILE` reads), or the library's class and id searches run against it as a driver runs
// them, with the port accesses they took.
#include <Library/HostMachineInterface.h>
#include <Library/PciLib.h>

#include <iostream>

#include "Commands.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciDump.h"
#include "Machine/Pci/PciTopology.h"

// The pointer through which the linked library's port and memory calls reach a host. Search points
// it at kPortsOnly only for its find loops and resets it to null afterwards.
extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace boardsim {
namespace {

// The library linked into this program reaches this bus: no platform, no state directory.
sim::IoBus* gBus = nullptr;
// These adapters dereference gBus, so they may only run while Search has it set.
UINT32 PortRead(UINT16 port, UINT8 width) { return gBus->Read(port, width); }
void PortWrite(UINT16 port, UINT8 width, UINT32 value) { gBus->Write(port, width, value); }
// A memory read the bus returns no value for (an empty optional) comes back as all ones.
UINT32 MemoryRead(UINT64 address, UINT8 width) { return gBus->MmioRead(address, width).value_or(0xFFFFFFFFu); }
void MemoryWrite(UINT64 address, UINT8 width, UINT32 value) { gBus->MmioWrite(address, width, value); }
void Nothing() {}
// NoHalt clears the flag at once, so any wait on that flag ends immediately. The entries follow
// the interface's field order: port read and write, memory read and write, then the two hooks.
void NoHalt(volatile UINTN* flag) { *flag = 0; }
constexpr HOST_MACHINE_INTERFACE kPortsOnly = {PortRead, PortWrite, MemoryRead, MemoryWrite, Nothing, NoHalt};

// findClass receives exactly three tokens and findIds two (the CLI expected counts). An empty
// vector means that search was not asked for, and the callback allows at most one to be filled.
struct PciOptions {
  CommonOptions common;
  std::vector<std::string> findClass;
  std::vector<std::string> findIds;
  bool shortDump = false;
};

// max bounds the accepted value, so the cast keeps it unchanged; `what` names the argument in the
// error.
std::uint32_t Number(const std::string& text, std::uint32_t max, const char* what) {
  return static_cast<std::uint32_t>(NumberArgument(text, max, what));
}

// Zero-padded lowercase hex of at least `digits` digits, e.g. Hex(0x30000, 6) is "030000". Wider
// values are not cut: Hex(0x12345, 4) is "12345".
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// Splits a library function address into bus, device and function and formats them as the
// simulator's dump does.
std::string Location(PciFunctionAddress address) {
  return sim::FormatPciLocation({PciAddressBus(address), PciAddressDevice(address), PciAddressFunction(address)});
}

struct Accesses {
  std::uint64_t total = 0;
  std::uint64_t addressWrites = 0;
};

// total adds reads and writes over every bus counter. addressWrites counts only traced port (not
// MMIO) writes to 0xCF8, the CONFIG_ADDRESS port, among the accesses left after the callback's
// ClearTrace.
Accesses Count(const sim::IoBus& bus) {
  Accesses accesses;
  for (const auto& [name, counters] : bus.Counters()) {
    accesses.total += counters.reads + counters.writes;
  }
  for (const sim::IoAccess& access : bus.Trace()) {
    accesses.addressWrites += access.write && !access.mmio && access.address == 0xCF8 ? 1 : 0;
  }
  return accesses;
}

// Runs the library's first/next loop as a driver would, collecting addresses until
// PCI_NO_FUNCTION. Each found address is then routed back to its simulated function to read its
// ids and class, and the access totals are attached.
json Search(const PciOptions& options, sim::IoBus& bus, const sim::PciConfigSpace& pci) {
  const bool byClass = !options.findClass.empty();
  std::vector<PciFunctionAddress> found;
  json search;
  if (byClass) {
    // Number rejects anything above 0xFF, so these casts never truncate; the echo uses two hex
    // digits, e.g. 1 6 1 becomes "01" "06" "01".
    const auto base = static_cast<UINT8>(Number(options.findClass[0], 0xFF, "base class"));
    const auto sub = static_cast<UINT8>(Number(options.findClass[1], 0xFF, "sub-class"));
    const auto interface = static_cast<UINT8>(Number(options.findClass[2], 0xFF, "programming interface"));
    search = {
        {"search", "class"}, {"baseClass", Hex(base, 2)}, {"subClass", Hex(sub, 2)}, {"interface", Hex(interface, 2)}};
    // Both globals are set just before the first find call; each next call resumes after the
    // previous address `a`.
    gBus = &bus;
    gHostMachine = &kPortsOnly;
    for (PciFunctionAddress a = PciFindFirstClass(base, sub, interface); a != PCI_NO_FUNCTION;
         a = PciFindNextClass(base, sub, interface, a)) {
      found.push_back(a);
    }
  } else {
    const auto device = static_cast<UINT16>(Number(options.findIds[0], 0xFFFF, "device id"));
    const auto vendor = static_cast<UINT16>(Number(options.findIds[1], 0xFFFF, "vendor id"));
    search = {{"search", "ids"}, {"deviceId", Hex(device, 4)}, {"vendorId", Hex(vendor, 4)}};
    gBus = &bus;
    gHostMachine = &kPortsOnly;
    for (PciFunctionAddress a = PciFindFirstIds(device, vendor); a != PCI_NO_FUNCTION;
         a = PciFindNextIds(device, vendor, a)) {
      found.push_back(a);
    }
  }
  // Cleared so that no later library call reaches this bus, which goes away when the callback
  // returns.
  gHostMachine = nullptr;
  gBus = nullptr;
  json functions = json::array();
  for (PciFunctionAddress address : found) {
    // Route can return null, and such an entry keeps only its address and raw value.
    const sim::PciFunction* function =
        pci.Route(PciAddressBus(address), PciAddressDevice(address), PciAddressFunction(address));
    json item = {{"address", Location(address)}, {"value", "0x" + Hex(address, 8)}};
    if (function != nullptr) {
      // Offset 0x00 is the vendor id and 0x02 the device id, so "ids" reads vendor:device, as
      // lspci prints it, even though --find-ids takes DEVICE first. The class is dword 0x08
      // without its low revision byte, e.g. 0x0C033001 gives "0c0330".
      item["ids"] =
          Hex(function->PeekConfig(0x00, 2) & 0xFFFF, 4) + ":" + Hex(function->PeekConfig(0x02, 2) & 0xFFFF, 4);
      item["class"] = Hex(function->PeekConfig(0x08, 4) >> 8, 6);
      item["name"] = function->Label();
    }
    functions.push_back(std::move(item));
  }
  // Counted after both loops, so the totals include every access the search made.
  const Accesses accesses = Count(bus);
  search["found"] = std::move(functions);
  search["portAccesses"] = accesses.total;
  search["configAddressWrites"] = accesses.addressWrites;
  return search;
}

void PrintSearch(const json& search) {
  if (search["search"] == "class") {
    std::cout << "class search " << search["baseClass"].get<std::string>() << " "
              << search["subClass"].get<std::string>() << " " << search["interface"].get<std::string>();
  } else {
    std::cout << "id search device " << search["deviceId"].get<std::string>() << " vendor "
              << search["vendorId"].get<std::string>();
  }
  std::cout << ": " << search["found"].size() << " function(s), " << search["portAccesses"].get<std::uint64_t>()
            << " port accesses (" << search["configAddressWrites"].get<std::uint64_t>() << " CONFIG_ADDRESS writes)\n";
  for (const json& item : search["found"]) {
    std::cout << "  " << item["address"].get<std::string>();
    if (item.contains("ids")) {
      std::cout << "  " << item["ids"].get<std::string>() << "  class " << item["class"].get<std::string>();
      if (!item["name"].get<std::string>().empty()) {
        std::cout << "  " << item["name"].get<std::string>();
      }
    }
    std::cout << "\n";
  }
}

}  // namespace

void AddPciCommand(CLI::App& app, int& exitCode) {
  // Held in a shared_ptr that the callback captures, because add_option binds references into
  // these fields.
  auto options = std::make_shared<PciOptions>();
  CLI::App* command = app.add_subcommand(
      "pci", "the board's PCI configuration space at power on, as `lspci -xxxx` prints it; or run a search");
  command->add_option("--find-class", options->findClass, "BASE SUB INTERFACE: class search (0xff = any)")->expected(3);
  command->add_option("--find-ids", options->findIds, "DEVICE VENDOR: id search (0xffff = any)")->expected(2);
  command->add_flag("--short", options->shortDump, "256 bytes per function (`lspci -xxx`) instead of 4096");
  // Set before the flag is registered; unlike the request command, this one registers --board and
  // --json itself.
  options->common.json = false;
  command->add_option("--board", options->common.board, "board file (JSON); the embedded default board when omitted");
  command->add_flag("--json", options->common.json, "print JSON");
  command->callback([options, &exitCode] {
    if (!options->findClass.empty() && !options->findIds.empty()) {
      throw UsageError("--find-class and --find-ids: expected one search at a time");
    }
    const sim::board::Board board = LoadBoard(options->common);
    sim::IoBus bus;
    sim::PciConfigSpace pci(bus);
    // The trace is cleared only after the topology is built, so setup writes are not counted as
    // the search's CONFIG_ADDRESS writes.
    sim::BuildPciTopology(pci, board.pci);
    bus.ClearTrace();
    if (options->findClass.empty() && options->findIds.empty()) {
      // 4096 bytes per function unless --short; in JSON mode this same text goes under "dump",
      // next to a per-function summary.
      const std::string dump = sim::FormatPciDump(pci, !options->shortDump);
      if (options->common.json) {
        json functions = json::array();
        for (const sim::PciFunction* function : pci.Functions()) {
          functions.push_back(
              {{"address", sim::FormatPciLocation(function->Location())},
               {"name", function->Label()},
               {"ids", Hex(function->PeekConfig(0x00, 2), 4) + ":" + Hex(function->PeekConfig(0x02, 2), 4)},
               {"class", Hex(function->PeekConfig(0x08, 4) >> 8, 6)}});
        }
        std::cout << Dump({{"board", board.name + " (" + board.source + ")"}, {"functions", functions}, {"dump", dump}})
                  << "\n";
      } else {
        std::cout << dump;
      }
    } else {
      json search = Search(*options, bus, pci);
      search["board"] = board.name + " (" + board.source + ")";
      if (options->common.json) {
        std::cout << Dump(search) << "\n";
      } else {
        PrintSearch(search);
      }
    }
    // Reached whenever no exception is thrown, so a search that finds nothing still exits 0.
    exitCode = 0;
  });
}

}  // namespace boardsim
