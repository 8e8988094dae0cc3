// PE32+ images: the loader's checks, placement and relocation; the native traps of placed code; and
// the test driver run as a PE image in the simulated notebook's memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/NativeTraps.h"
#include "Core/PeImage.h"
#include "Core/Platform.h"
#include "CoreTestProtocol.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "PeTestImage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pe_test::Put;

TEST(PeImage, PlacesSectionsAndRelocatesForTheLoadAddress) {
  const Bytes file = pe_test::MinimalDriver();
  const sim::PeParse parsed = sim::ParsePeImage(file);
  ASSERT_TRUE(parsed.image) << parsed.error;
  EXPECT_EQ(parsed.image->entryPoint, pe_test::kTextRva);
  EXPECT_EQ(parsed.image->sections.size(), 2u);

  Bytes memory(parsed.image->sizeOfImage, 0xEE);
  const auto load = reinterpret_cast<std::uint64_t>(memory.data());
  ASSERT_EQ(sim::PlacePeImage(*parsed.image, file, memory, load), "");
  EXPECT_EQ(memory[pe_test::kTextRva], 0xC3);
  std::uint64_t pointer;
  std::memcpy(&pointer, memory.data() + pe_test::kPointerRva, 8);
  EXPECT_EQ(pointer, load + pe_test::kTextRva);
  EXPECT_EQ(memory[pe_test::kTextRva + 0x20], 0) << "space past a section's data is zeroed";
}

// Each damage, applied to the minimal driver, is refused with a reason naming it, by the parser or by
// the placement; no damage makes either touch memory outside the file and the destination.
TEST(PeImage, RefusesDamagedImagesWithAReason) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* reason;
  };
  const std::uint32_t reloc = pe_test::kRelocFile;
  const std::uint32_t section0 = pe_test::kSections;
  const std::vector<Case> cases = {
      {"no MZ", [](Bytes& b) { b[0] = 'X'; }, "no MZ header"},
      {"PE offset past the file", [](Bytes& b) { Put<std::uint32_t>(b, 0x3C, 0xFFFFFFF0); }, "no PE signature"},
      {"32-bit machine", [](Bytes& b) { Put<std::uint16_t>(b, pe_test::kFileHeader, 0x14C); }, "not x86-64"},
      {"PE32 magic", [](Bytes& b) { Put<std::uint16_t>(b, pe_test::kOptional, 0x10B); }, "not PE32+"},
      {"application", [](Bytes& b) { Put<std::uint16_t>(b, pe_test::kOptional + 68, 10); }, "not an EFI driver"},
      {"imports", [](Bytes& b) { Put<std::uint32_t>(b, pe_test::kOptional + 112 + 8, 0x1000); }, "imports"},
      {"huge image", [](Bytes& b) { Put<std::uint32_t>(b, pe_test::kOptional + 56, 0x7FFFFFFF); }, "16 MiB"},
      {"entry outside", [](Bytes& b) { Put<std::uint32_t>(b, pe_test::kOptional + 16, 0x9000); }, "entry point"},
      {"odd alignment", [](Bytes& b) { Put<std::uint32_t>(b, pe_test::kOptional + 32, 0x1800); }, "alignment"},
      {"section past the file", [=](Bytes& b) { Put<std::uint32_t>(b, section0 + 20, 0xFFFFFF00); },
       "runs past the file"},
      {"section past the image", [=](Bytes& b) { Put<std::uint32_t>(b, section0 + 12, 0x2FF8); }, "outside the image"},
      {"section over the headers", [=](Bytes& b) { Put<std::uint32_t>(b, section0 + 12, 0); }, "outside the image"},
      {"section count", [](Bytes& b) { Put<std::uint16_t>(b, pe_test::kFileHeader + 2, 0xFFFF); }, "sections"},
      {"relocations outside", [](Bytes& b) { Put<std::uint32_t>(b, pe_test::kOptional + 112 + 44, 0xFFFF); },
       "relocations lie outside"},
      {"relocation block size", [=](Bytes& b) { Put<std::uint32_t>(b, reloc + 4, 0x4000); }, "malformed"},
      {"relocation block too small", [=](Bytes& b) { Put<std::uint32_t>(b, reloc + 4, 4); }, "malformed"},
      {"relocation type", [=](Bytes& b) { Put<std::uint16_t>(b, reloc + 8, (5 << 12) | 8); }, "type 5"},
      {"relocation target", [=](Bytes& b) { Put<std::uint32_t>(b, reloc, 0x2FFC); }, "outside the image"},
      {"stripped but moved", [](Bytes& b) { Put<std::uint16_t>(b, pe_test::kFileHeader + 18, 0x23); }, "cannot move"},
      {"truncated headers", [](Bytes& b) { b.resize(0x100); }, "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = pe_test::MinimalDriver();
    c.damage(file);
    const sim::PeParse parsed = sim::ParsePeImage(file);
    std::string reason = parsed.error;
    if (parsed.image) {
      Bytes memory(parsed.image->sizeOfImage);
      reason = sim::PlacePeImage(*parsed.image, file, memory, reinterpret_cast<std::uint64_t>(memory.data()));
    }
    EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: " << reason;
  }
}

TEST(PortInstruction, DecodesEveryWidthAndPortForm) {
  struct Case {
    Bytes bytes;
    bool out;
    std::uint8_t width;
    bool dx;
    std::uint8_t length;
  };
  const std::vector<Case> cases = {
      {{0xE4, 0x80}, false, 1, false, 2},
      {{0x66, 0xE5, 0x80}, false, 2, false, 3},
      {{0xE5, 0x80}, false, 4, false, 2},
      {{0xE6, 0x80}, true, 1, false, 2},
      {{0x66, 0xE7, 0x80}, true, 2, false, 3},
      {{0xE7, 0x80}, true, 4, false, 2},
      {{0xEC}, false, 1, true, 1},
      {{0x66, 0xED}, false, 2, true, 2},
      {{0xED}, false, 4, true, 1},
      {{0xEE}, true, 1, true, 1},
      {{0x66, 0xEF}, true, 2, true, 2},
      {{0xEF}, true, 4, true, 1},
      {{0x66, 0x66, 0xEC}, false, 1, true, 3},
  };
  for (const Case& c : cases) {
    const auto insn = sim::DecodePortInstruction(c.bytes);
    ASSERT_TRUE(insn) << testing::PrintToString(c.bytes);
    EXPECT_EQ(insn->out, c.out);
    EXPECT_EQ(insn->width, c.width);
    EXPECT_EQ(insn->portInDx, c.dx);
    EXPECT_EQ(insn->length, c.length);
    if (!c.dx) {
      EXPECT_EQ(insn->immediatePort, 0x80);
    }
  }
  // String forms, other instructions and an immediate cut off are not port instructions we complete.
  for (const Bytes& other : std::vector<Bytes>{{0x6C}, {0xF3, 0x6E}, {0x90}, {0xE4}, {0x66}, {}}) {
    EXPECT_FALSE(sim::DecodePortInstruction(other)) << testing::PrintToString(other);
  }
}

TEST(MmioInstruction, RefusesWhatIsNoMoveOfMemory) {
  for (const Bytes& other : std::vector<Bytes>{
           {0x8B, 0xC1},                    // mov eax, ecx: no memory
           {0x48, 0xC7, 0x41, 0x10, 0x78},  // 64-bit store of an immediate cut off
           {0x8B},                          // cut off
           {0xC7, 0x41, 0x10, 0x78},        // immediate cut off
           {0xC7, 0x49, 0x10, 0, 0, 0, 0},  // C7 /1 is no mov
           {0x8B, 0x21},                    // mov esp, [rcx]
           {0x0F, 0xBE, 0x01},              // movsx
           {0x03, 0x01},                    // add eax, [rcx]
       }) {
    EXPECT_FALSE(sim::DecodeMmioInstruction(other)) << testing::PrintToString(other);
  }
}

// A device that answers 0xA1B2C3D4 (cut to the width) and records what was written.
class Probe : public sim::IoDevice {
 public:
  std::string_view Name() const override { return "probe"; }
  std::uint32_t Read(std::uint16_t port, std::uint8_t width) override {
    lastPort = port;
    lastWidth = width;
    return width == 1 ? 0xD4 : width == 2 ? 0xC3D4 : 0xA1B2C3D4;
  }
  void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) override {
    lastPort = port;
    lastWidth = width;
    written = value;
  }
  std::uint16_t lastPort = 0;
  std::uint8_t lastWidth = 0;
  std::uint32_t written = 0;
};

class NativeCode : public testing::Test {
 protected:
  void SetUp() override {
    platform_.Io().Claim(0x80, 1, probe_);
    platform_.Io().Claim(0x1234, 1, probe_);
    code_ = static_cast<std::uint8_t*>(
        platform_.Memory().AllocatePages(sim::MemoryRegion::BootPool, 1, EfiBootServicesCode));
    ASSERT_TRUE(platform_.Memory().SetExecutable(code_, sim::kPageSize, true));
    sim::NativeTraps::Install();
    begin_ = reinterpret_cast<std::uintptr_t>(code_);
    ASSERT_TRUE(sim::NativeTraps::AddCode(begin_, begin_ + sim::kPageSize));
  }
  void TearDown() override { sim::NativeTraps::RemoveCode(begin_, begin_ + sim::kPageSize); }

  // Runs `body` between "mov rax, 0x1111111111111111; mov rdx, 0x1234; mov rcx, 0x5555666677778888;
  // movq xmm0, rcx" and "ret"; returns rax. Tail variants read rcx or xmm0 back into rax.
  std::uint64_t Run(const Bytes& body, const Bytes& tail = {}) {
    Bytes code = {0x48, 0xB8, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,  // mov rax, imm64
                  0x48, 0xC7, 0xC2, 0x34, 0x12, 0x00, 0x00,                    // mov rdx, 0x1234
                  0x48, 0xB9, 0x88, 0x88, 0x77, 0x77, 0x66, 0x66, 0x55, 0x55,  // mov rcx, imm64
                  0x66, 0x48, 0x0F, 0x6E, 0xC1};                               // movq xmm0, rcx
    code.insert(code.end(), body.begin(), body.end());
    code.insert(code.end(), tail.begin(), tail.end());
    code.push_back(0xC3);
    std::memcpy(code_, code.data(), code.size());
    return reinterpret_cast<std::uint64_t (*)()>(code_)();
  }

  sim::Platform platform_{{.stateDir = {}, .imageDir = {}}};
  Probe probe_;
  std::uint8_t* code_ = nullptr;
  std::uintptr_t begin_ = 0;
};

TEST_F(NativeCode, PortInstructionsReachTheBusAndResumeAfterThemselves) {
  struct Case {
    Bytes body;
    std::uint64_t rax;  // after the instruction
    std::uint16_t port;
    std::uint8_t width;
    std::int64_t written;  // -1: a read
  };
  const std::vector<Case> cases = {
      {{0xE4, 0x80}, 0x11111111111111D4, 0x80, 1, -1},
      {{0x66, 0xE5, 0x80}, 0x111111111111C3D4, 0x80, 2, -1},
      {{0xE5, 0x80}, 0x00000000A1B2C3D4, 0x80, 4, -1},
      {{0xEC}, 0x11111111111111D4, 0x1234, 1, -1},
      {{0x66, 0xED}, 0x111111111111C3D4, 0x1234, 2, -1},
      {{0xED}, 0x00000000A1B2C3D4, 0x1234, 4, -1},
      {{0xE6, 0x80}, 0x1111111111111111, 0x80, 1, 0x11},
      {{0x66, 0xE7, 0x80}, 0x1111111111111111, 0x80, 2, 0x1111},
      {{0xE7, 0x80}, 0x1111111111111111, 0x80, 4, 0x11111111},
      {{0xEE}, 0x1111111111111111, 0x1234, 1, 0x11},
      {{0x66, 0xEF}, 0x1111111111111111, 0x1234, 2, 0x1111},
      {{0xEF}, 0x1111111111111111, 0x1234, 4, 0x11111111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    probe_ = Probe{};
    EXPECT_EQ(Run(c.body), c.rax);
    EXPECT_EQ(probe_.lastPort, c.port);
    EXPECT_EQ(probe_.lastWidth, c.width);
    if (c.written >= 0) {
      EXPECT_EQ(probe_.written, static_cast<std::uint32_t>(c.written));
    }
  }
  // The completion runs C++ code in between: the image's other registers come back as they were.
  EXPECT_EQ(Run({0xEC}, {0x48, 0x89, 0xC8}), 0x5555666677778888u);              // mov rax, rcx
  EXPECT_EQ(Run({0xEC}, {0x66, 0x48, 0x0F, 0x7E, 0xC0}), 0x5555666677778888u);  // movq rax, xmm0
  EXPECT_EQ(Run({0xEC}, {0x48, 0x89, 0xD0}), 0x1234u);                          // mov rax, rdx
}

TEST_F(NativeCode, BreakpointIsLoggedAndResumed) {
  EXPECT_EQ(Run({0xCC}), 0x1111111111111111u);
  EXPECT_EQ(platform_.Log().CountOf("breakpoint"), 1u);
}

TEST_F(NativeCode, PortInstructionOutsidePlacedImagesIsNotCompleted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::NativeTraps::RemoveCode(begin_, begin_ + sim::kPageSize);
  EXPECT_DEATH(Run({0xEC}), "");
  sim::NativeTraps::AddCode(begin_, begin_ + sim::kPageSize);
}

// A memory-mapped window that answers 0xA1B2C3D4 in the low dword of each qword and 0x0F1E2D3C in the
// high one (cut to the width), and records every access.
class MmioProbe : public sim::MmioDevice {
 public:
  std::string_view Name() const override { return "mmio probe"; }
  std::uint32_t Read(std::uint64_t address, std::uint8_t width) override {
    last = {address, width, 0};
    all.push_back(last);
    const std::uint32_t dword = (address & 4) != 0 ? 0x0F1E2D3C : 0xA1B2C3D4;
    return width == 1 ? dword & 0xFF : width == 2 ? dword & 0xFFFF : dword;
  }
  void Write(std::uint64_t address, std::uint8_t width, std::uint32_t value) override {
    last = {address, width, value};
    all.push_back(last);
  }
  struct Access {
    std::uint64_t address = 0;
    std::uint8_t width = 0;
    std::uint32_t value = 0;
    bool operator==(const Access&) const = default;
  } last;
  std::vector<Access> all;
};

// The moves a compiler emits for MmioRead/MmioWrite of 8, 16 and 32 bits, executed against a window
// outside simulated memory: each reaches the device with its address and width, and leaves the registers
// as the processor would.
TEST_F(NativeCode, MemoryMovesReachTheWindowAndResumeAfterThemselves) {
  constexpr std::uint64_t kWindow = 0xE0000000;
  MmioProbe window;
  platform_.Io().ClaimMmio(kWindow, 0x1000, window);
  // mov rcx, kWindow; mov rdx, 0x77A5B6C7; mov r8, 0x2222222222222222 before the body.
  const Bytes setup = {0x48, 0xB9, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x48, 0xC7, 0xC2, 0xC7,
                       0xB6, 0xA5, 0x77, 0x49, 0xB8, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  const Bytes raxFromR8 = {0x4C, 0x89, 0xC0};  // mov rax, r8
  struct Case {
    Bytes body;
    Bytes tail;
    std::uint64_t rax;  // after the instruction
    std::uint64_t offset;
    std::uint8_t width;
    std::int64_t written;  // -1: a read
  };
  const std::vector<Case> cases = {
      {{0x8A, 0x01}, {}, 0x11111111111111D4, 0, 1, -1},                                // mov al, [rcx]
      {{0x8A, 0x61, 0x01}, {}, 0x111111111111D411, 1, 1, -1},                          // mov ah, [rcx+1]
      {{0x66, 0x8B, 0x01}, {}, 0x111111111111C3D4, 0, 2, -1},                          // mov ax, [rcx]
      {{0x8B, 0x01}, {}, 0xA1B2C3D4, 0, 4, -1},                                        // mov eax, [rcx]
      {{0x0F, 0xB6, 0x41, 0x03}, {}, 0xD4, 3, 1, -1},                                  // movzx eax, byte [rcx+3]
      {{0x0F, 0xB7, 0x01}, {}, 0xC3D4, 0, 2, -1},                                      // movzx eax, word [rcx]
      {{0x44, 0x8B, 0x81, 0x00, 0x01, 0, 0}, raxFromR8, 0xA1B2C3D4, 0x100, 4, -1},     // mov r8d, [rcx+0x100]
      {{0x88, 0x11}, {}, 0x1111111111111111, 0, 1, 0xC7},                              // mov [rcx], dl
      {{0x88, 0x31}, {}, 0x1111111111111111, 0, 1, 0xB6},                              // mov [rcx], dh
      {{0x66, 0x89, 0x11}, {}, 0x1111111111111111, 0, 2, 0xB6C7},                      // mov [rcx], dx
      {{0x89, 0x11}, {}, 0x1111111111111111, 0, 4, 0x77A5B6C7},                        // mov [rcx], edx
      {{0x44, 0x89, 0x41, 0x08}, {}, 0x1111111111111111, 8, 4, 0x22222222},            // mov [rcx+8], r8d
      {{0xC6, 0x81, 0x04, 0x01, 0, 0, 0x07}, {}, 0x1111111111111111, 0x104, 1, 0x07},  // mov byte [rcx+0x104], 7
      {{0x66, 0xC7, 0x41, 0x04, 0x55, 0x00}, {}, 0x1111111111111111, 4, 2, 0x55},      // mov word [rcx+4], 0x55
      {{0xC7, 0x41, 0x10, 0x78, 0x56, 0x34, 0x12}, {}, 0x1111111111111111, 0x10, 4, 0x12345678},  // mov dword
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    window.last = {};
    Bytes body = setup;
    body.insert(body.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(Run(body, c.tail), c.rax);
    EXPECT_EQ(window.last.address, kWindow + c.offset);
    EXPECT_EQ(window.last.width, c.width);
    if (c.written >= 0) {
      EXPECT_EQ(window.last.value, static_cast<std::uint32_t>(c.written));
    }
  }
  // Registers the move did not name come back as they were.
  Bytes body = setup;
  body.insert(body.end(), {0x8B, 0x01});
  EXPECT_EQ(Run(body, {0x48, 0x89, 0xD0}), 0x77A5B6C7u);  // mov rax, rdx
  EXPECT_EQ(Run(body, raxFromR8), 0x2222222222222222u);
  platform_.Io().Release(window);
}

// 64-bit moves: the bus is 32 bits wide, so each is two dword accesses to the window, low then high, and
// the register is loaded whole.
TEST_F(NativeCode, QwordMovesAreTwoDwordAccessesLowThenHigh) {
  constexpr std::uint64_t kWindow = 0xE0000000;
  MmioProbe window;
  platform_.Io().ClaimMmio(kWindow, 0x1000, window);
  // mov rcx, kWindow; mov r9, 0x0123456789ABCDEF before the body.
  const Bytes setup = {0x48, 0xB9, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00,
                       0x49, 0xB9, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  using Access = MmioProbe::Access;
  struct Case {
    Bytes body;
    Bytes tail;
    std::uint64_t rax;
    std::vector<Access> accesses;
  };
  const std::vector<Case> cases = {
      {{0x48, 0x8B, 0x01}, {}, 0x0F1E2D3CA1B2C3D4, {{kWindow, 4, 0}, {kWindow + 4, 4, 0}}},  // mov rax, [rcx]
      {{0x66, 0x48, 0x8B, 0x41, 0x08}, {}, 0x0F1E2D3CA1B2C3D4, {{kWindow + 8, 4, 0}, {kWindow + 12, 4, 0}}},
      {{0x4C, 0x8B, 0x49, 0x20},
       {0x4C, 0x89, 0xC8},
       0x0F1E2D3CA1B2C3D4,  // mov r9, [rcx+0x20]; mov rax, r9
       {{kWindow + 0x20, 4, 0}, {kWindow + 0x24, 4, 0}}},
      {{0x4C, 0x89, 0x49, 0x10},
       {},
       0x1111111111111111,  // mov [rcx+0x10], r9
       {{kWindow + 0x10, 4, 0x89ABCDEF}, {kWindow + 0x14, 4, 0x01234567}}},
      {{0x48, 0xC7, 0x41, 0x18, 0xFE, 0xFF, 0xFF, 0xFF},
       {},
       0x1111111111111111,  // mov qword [rcx+0x18], -2
       {{kWindow + 0x18, 4, 0xFFFFFFFE}, {kWindow + 0x1C, 4, 0xFFFFFFFF}}},
      {{0x48, 0xC7, 0x01, 0x78, 0x56, 0x34, 0x12},
       {},
       0x1111111111111111,  // mov qword [rcx], 0x12345678
       {{kWindow, 4, 0x12345678}, {kWindow + 4, 4, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    window.all.clear();
    Bytes body = setup;
    body.insert(body.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(Run(body, c.tail), c.rax);
    EXPECT_EQ(window.all, c.accesses);
  }
  platform_.Io().Release(window);
}

// PCI enhanced configuration as native code sees it: the PCI model's registers through the window that
// 00:00.0 reports, shared with the ports.
TEST_F(NativeCode, EnhancedConfigurationLoadsAndStoresGoThroughThePciModel) {
  auto function = [](std::uint8_t device, std::uint32_t id) {
    sim::PciFunctionSpec spec;
    spec.location = {0, device, 0};
    spec.config.assign(256, 0);
    for (std::size_t i = 0; i < 4; ++i) {
      spec.config[i] = static_cast<std::uint8_t>(id >> (8 * i));
    }
    return spec;
  };
  sim::PciFunctionSpec host = function(0, 0x01548086);
  host.config[0x0B] = 0x06;  // a host bridge
  host.config[0x60] = 0x01;  // window at 0xE0000000, 256 buses
  host.config[0x63] = 0xE0;
  sim::PciConfigSpace& pci = platform_.Emplace<sim::PciConfigSpace>(platform_.Io());
  sim::BuildPciTopology(pci, {host, function(2, 0x01668086)});
  ASSERT_TRUE(pci.Ecam());
  // mov rcx, 0xE0010000 (00:02.0 in the window)
  const Bytes at = {0x48, 0xB9, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x00};
  auto run = [&](const Bytes& moves) {
    Bytes body = at;
    body.insert(body.end(), moves.begin(), moves.end());
    return Run(body);
  };
  EXPECT_EQ(run({0x8B, 0x01}), 0x01668086u);  // mov eax, [rcx]
  // mov byte [rcx+0x3C], 0x0A; movzx eax, byte [rcx+0x3C]
  EXPECT_EQ(run({0xC6, 0x41, 0x3C, 0x0A, 0x0F, 0xB6, 0x41, 0x3C}), 0x0Au);
  platform_.Io().Write(0xCF8, 4, 0x80000000u | (2u << 11) | 0x3C);
  EXPECT_EQ(platform_.Io().Read(0xCFC, 1), 0x0Au) << "the ports see what the native store wrote";
}

class PeDriver : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::filesystem::path(SIM_IMAGE_DIR) / "CoreTestDriver.efi")) {
      GTEST_SKIP() << "this build makes no PE images";
    }
    platform_ = std::make_unique<sim::Platform>(
        sim::PlatformConfig{.stateDir = {}, .imageDir = SIM_IMAGE_DIR, .imageFormat = sim::ImageFormat::Efi});
    platform_->Io().Claim(0x80, 1, probe_);
  }
  CORE_TEST_PROTOCOL* Started(const CORE_TEST_CONTROL& control) {
    control_ = control;
    EFI_HANDLE controlHandle = nullptr;
    platform_->BootDatabase().Install(&controlHandle, gCoreTestControlGuid, &control_);
    const sim::LoadResult loaded = platform_->Images().Load("CoreTestDriver");
    EXPECT_EQ(loaded.status, EFI_SUCCESS) << loaded.error;
    EXPECT_EQ(platform_->Images().Start(loaded.handle), control.ReturnStatus);
    platform_->BootDatabase().Uninstall(controlHandle, gCoreTestControlGuid, &control_);
    const auto found = platform_->BootDatabase().Find(loaded.handle, gCoreTestProtocolGuid);
    return found ? static_cast<CORE_TEST_PROTOCOL*>(*found) : nullptr;
  }

  std::unique_ptr<sim::Platform> platform_;
  Probe probe_;
  CORE_TEST_CONTROL control_{};
};

TEST_F(PeDriver, RunsInBootServicesCodeWithItsOwnGlobalsAndPorts) {
  CORE_TEST_PROTOCOL* first = Started({EFI_SUCCESS, 0x80, TRUE, FALSE});
  CORE_TEST_PROTOCOL* second = Started({});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*first->PortValue, 0xD4);
  EXPECT_EQ(platform_->Log().CountOf("breakpoint"), 1u);
  EXPECT_NE(first->EntryCount, second->EntryCount);
  EXPECT_EQ(*first->SystemTableGlobal, platform_->SystemTable());

  const sim::LoadedImage* image = platform_->Images().ImageContaining(first->EntryCount);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->format, sim::ImageFormat::Efi);
  const auto info = platform_->Memory().Lookup(reinterpret_cast<void*>(image->begin));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->region, sim::MemoryRegion::BootPool);
  EXPECT_EQ(info->type, EfiBootServicesCode);
}

TEST_F(PeDriver, FailedEntryUnloadsTheCopy) {
  EXPECT_EQ(Started({EFI_DEVICE_ERROR, 0, FALSE, FALSE}), nullptr);
  EXPECT_EQ(platform_->Log().CountOf("image-unloaded"), 1u);
}

TEST_F(PeDriver, DamagedFileIsRefusedWithItsReason) {
  const auto path = std::filesystem::path(platform_->Config().stateDir) / "Broken.efi";
  Bytes file = pe_test::MinimalDriver();
  Put<std::uint16_t>(file, pe_test::kOptional + 68, 10);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
  platform_->Images().Register({"Broken", sim::ImageLoader::FileGuidForName("Broken"), path});
  const sim::LoadResult loaded = platform_->Images().Load("Broken");
  EXPECT_EQ(loaded.status, EFI_LOAD_ERROR);
  EXPECT_NE(loaded.error.find("not an EFI driver"), std::string::npos) << loaded.error;
}

// The halt of CpuHaltUntilCleared in a PE image: logged with the image and resumed once the flag is
// cleared, as in the host build, instead of spinning for good.
TEST_F(PeDriver, HaltIsLoggedAndResumedAsInTheHostBuild) {
  ASSERT_NE(Started({EFI_SUCCESS, 0, FALSE, TRUE}), nullptr);
  ASSERT_EQ(platform_->Log().CountOf("halt"), 1u);
  for (const sim::LogEntry& entry : platform_->Log().Entries()) {
    if (entry.kind == "halt") {
      EXPECT_EQ(entry.image, "CoreTestDriver");
    }
  }
}

}  // namespace
