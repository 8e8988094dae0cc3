// Locked SMRAM: reachable inside SMM only. Boot-time reads, writes and calls into it are each stopped
// and reported naming the code that made them; SMM code goes on working.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/NativeTraps.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "SmmTestDriverProtocol.h"

namespace {

// The value that the call case expects in rax when a call into locked SMRAM is stopped.
constexpr std::uint64_t kAccessDenied = 0x800000000000000Full;

// Captures only the handler and context passed to RegisterEventHandler and ignores the GUID; they
// are static so that the captureless lambda can write them.
struct CapturedHandler {
  static inline SMM_PLATFORM_EVENT_HANDLER handler = nullptr;
  static inline void* context = nullptr;
  SMM_PLATFORM_EVENT_SERVICES events{};
  SMM_NOTIFY_SERVICES services{};
  CapturedHandler() {
    events.RegisterEventHandler = [](const EFI_GUID*, SMM_PLATFORM_EVENT_HANDLER fn, void* ctx, UINTN,
                                     EFI_HANDLE* handle) EFIAPI -> EFI_STATUS {
      handler = fn;
      context = ctx;
      *handle = &handler;
      return EFI_SUCCESS;
    };
    services.EventServices = &events;
  }
};

class SmramLock : public ::testing::Test {
 protected:
  // A plain platform with no images and no state directory, plus one SMRAM word with a known value
  // and one executable boot page to run machine code from.
  void SetUp() override {
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{.stateDir = {}, .imageDir = {}});
    smm_ = &sim::Smm::Install(*platform_);
    // Written before any lock, so this host store succeeds.
    smramWord_ = static_cast<std::uint64_t*>(smm_->AllocatePool(8));
    *smramWord_ = 0x1122334455667788;
    code_ = static_cast<std::uint8_t*>(
        platform_->Memory().AllocatePages(sim::MemoryRegion::BootPool, 1, EfiBootServicesCode));
    // Run calls into this page, so the page must be executable.
    ASSERT_TRUE(platform_->Memory().SetExecutable(code_, sim::kPageSize, true));
  }

  // Runs machine code as a System V function of (rdi, rsi).
  std::uint64_t Run(std::uint8_t* at, const std::vector<std::uint8_t>& code, std::uint64_t rdi, std::uint64_t rsi) {
    // The caller must pass an executable address and code that ends in a return; the result is
    // whatever the code leaves in rax.
    std::memcpy(at, code.data(), code.size());
    return reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t)>(at)(rdi, rsi);
  }
  // A fresh platform that runs the PE images; false when this build made none.
  bool WithPeImages() {
    // Returns false, leaving the current platform in place, when the image file is absent.
    if (!std::filesystem::exists(std::filesystem::path(SIM_IMAGE_DIR) / "SmmTestDriver.efi")) {
      return false;
    }
    // The old platform is destroyed and Smm is installed again on the new one. smramWord_ and
    // code_ came from the old platform, so tests that call this do not use them.
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>(
        sim::PlatformConfig{.stateDir = {}, .imageDir = SIM_IMAGE_DIR, .imageFormat = sim::ImageFormat::Efi});
    smm_ = &sim::Smm::Install(*platform_);
    return true;
  }
  std::uint64_t SmramWord() {
    // The SmmMode scope lets this read of locked SMRAM go through without a violation, and SMM is
    // left again on return.
    sim::SmmMode smm(*smm_);
    return *smramWord_;
  }

  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
  std::uint64_t* smramWord_ = nullptr;
  std::uint8_t* code_ = nullptr;
};

TEST_F(SmramLock, BootTimeReadWriteAndCallAreStoppedAndReported) {
  // The lock comes after SetUp, which wrote the word while SMRAM was open.
  platform_->Memory().LockSmram();
  const auto word = reinterpret_cast<std::uint64_t>(smramWord_);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> code;
    std::uint64_t result;  // rax after the code ran
    const char* reported;
  };
  // Expected results: a stopped read yields all ones, a stopped write leaves the code's own move
  // of rsi as the result, and a stopped call returns kAccessDenied.
  const std::vector<Case> cases = {
      {"read", {0x48, 0x8B, 0x07, 0xC3}, ~0ull, "read of SMRAM"},                       // mov rax, [rdi]
      {"write", {0x48, 0x89, 0x37, 0x48, 0x89, 0xF0, 0xC3}, 0x5A5A, "write to SMRAM"},  // mov [rdi], rsi
      {"call", {0xFF, 0xD7, 0xC3}, kAccessDenied, "call into SMRAM"},                   // call rdi
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(code_, c.code, word, 0x5A5A), c.result);
    // Each case must leave exactly one uncollected violation, reported as the last log entry.
    ASSERT_EQ(platform_->CollectSmramViolations(), 1u);
    const sim::LogEntry& entry = platform_->Log().Entries().back();
    EXPECT_EQ(entry.kind, "smram-violation");
    EXPECT_NE(entry.detail.find(c.reported), std::string::npos) << entry.detail;
  }
  // Reading the word inside SMM shows the value from SetUp, so the stopped write changed nothing.
  EXPECT_EQ(SmramWord(), 0x1122334455667788u) << "the write was dropped";

  // Host code is stopped the same way, and named by what the platform was running for whom, when known.
  const auto hostReport = [&](const char* during) {
    // volatile forces a real load from SMRAM in this host code. The report must name no image, say
    // "by host code at", and have after ", during " (9 characters) exactly the given activity, or
    // nothing when the report has no such part.
    EXPECT_EQ(*static_cast<volatile std::uint64_t*>(smramWord_), ~0ull);
    ASSERT_EQ(platform_->CollectSmramViolations(), 1u);
    const sim::LogEntry& entry = platform_->Log().Entries().back();
    EXPECT_EQ(entry.image, "");
    EXPECT_NE(entry.detail.find("by host code at"), std::string::npos) << entry.detail;
    const std::string::size_type at = entry.detail.find(", during ");
    EXPECT_EQ(at == std::string::npos ? "" : entry.detail.substr(at + 9), during) << entry.detail;
  };
  // No HostActivity is alive here, so the report has no "during" part.
  hostReport("");
  {
    // The inner activity has ended before the read, so the report names the outer one, which is
    // still alive.
    const sim::HostActivity outer("the start of SomeDriver");
    { const sim::HostActivity inner("event ready-to-boot"); }
    hostReport("the start of SomeDriver");
  }
  hostReport("");
  {
    // Inside SMM the write returns rsi (0x77) and the read returns the stored 0x77, and neither is
    // reported.
    sim::SmmMode smm(*smm_);
    EXPECT_EQ(Run(code_, cases[1].code, word, 0x77), 0x77u);
    EXPECT_EQ(Run(code_, cases[0].code, word, 0), 0x77u);
  }
  EXPECT_EQ(platform_->CollectSmramViolations(), 0u);
}

TEST_F(SmramLock, ReportNamesTheImageAndSmmCodeStillRuns) {
  if (!WithPeImages()) {
    GTEST_SKIP() << "this build makes no PE images";
  }
  CapturedHandler notify;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smm_->Database().Install(&handle, gSmmNotifyServicesGuid, &notify.services, "test"), EFI_SUCCESS);
  // The fake notification services are present at dispatch, so the SMRAM copy registers its
  // handler and CapturedHandler captures it.
  ASSERT_EQ(platform_->Dispatch({"SmmTestDriver"})[0].status, EFI_SUCCESS);
  const auto state = platform_->SmmDatabase().LocateProtocol(gSmmTestDriverSmmStateGuid);
  ASSERT_TRUE(state);
  auto* smramState = static_cast<SMM_TEST_DRIVER_STATE*>(*state);
  // Both checks are made before locking, while SMRAM can still be read from host code.
  ASSERT_TRUE(smm_->OverlapsSmram(reinterpret_cast<std::uintptr_t>(smramState), sizeof *smramState))
      << "the SMRAM copy's globals lie in SMRAM";
  ASSERT_TRUE(smm_->OverlapsSmram(reinterpret_cast<std::uintptr_t>(CapturedHandler::handler), 1));
  platform_->Memory().LockSmram();

  // Code inside the boot-time copy of the image reads the SMRAM copy's state: named in the report.
  const sim::LoadedImage* bootCopy = nullptr;
  // Keeps the last loaded image that is not in SMRAM as the boot-time copy.
  for (const sim::LoadedImage* image : platform_->Images().Loaded()) {
    bootCopy = image->inSmram ? bootCopy : image;
  }
  ASSERT_NE(bootCopy, nullptr);
  auto* inImage = reinterpret_cast<std::uint8_t*>(bootCopy->begin + 0x800);  // past the headers
  // The code is placed inside the boot copy's image so the report can attribute the read to that
  // image; the stopped read yields 0xFFFFFFFF.
  EXPECT_EQ(Run(inImage, {0x8B, 0x07, 0xC3}, reinterpret_cast<std::uint64_t>(&smramState->Runs), 0), 0xFFFFFFFFu);
  ASSERT_EQ(platform_->CollectSmramViolations(), 1u);
  EXPECT_EQ(platform_->Log().Entries().back().image, "SmmTestDriver");
  EXPECT_NE(platform_->Log().Entries().back().detail.find("by boot-time code"), std::string::npos);

  // The SMRAM copy's handler: refused outside SMM, served in an SMI.
  std::uint32_t data = 0;
  // Called outside SMM, the handler's code lies in locked SMRAM, so the call is stopped and one
  // violation is reported.
  CapturedHandler::handler(nullptr, CapturedHandler::context, &data, nullptr);
  EXPECT_EQ(platform_->CollectSmramViolations(), 1u);
  // smi lives until the end of the test, so the second call and the final collect both run in SMM.
  sim::SmmMode smi(*smm_);
  CapturedHandler::handler(nullptr, CapturedHandler::context, &data, nullptr);
  // A count of 1 shows that the stopped first call did not update the state.
  EXPECT_EQ(smramState->EventsSeen, 1u);
  EXPECT_EQ(platform_->CollectSmramViolations(), 0u);
}

// A snapshot reads and writes SMRAM whether it is closed or not, and puts the lock back as it was saved.
TEST_F(SmramLock, SnapshotsKeepSmramAndItsLock) {
  // Taken while SMRAM is open, with the word still holding its SetUp value.
  const sim::PlatformSnapshot unlocked = platform_->TakeSnapshot();
  platform_->Memory().LockSmram();
  {
    // Writes 1 inside SMM so that the locked snapshot holds 1.
    sim::SmmMode smm(*smm_);
    *smramWord_ = 1;
  }
  const sim::PlatformSnapshot locked = platform_->TakeSnapshot();
  {
    // Writes 2 after the locked snapshot, so each restore has to overwrite it.
    sim::SmmMode smm(*smm_);
    *smramWord_ = 2;
  }
  platform_->Restore(unlocked);
  EXPECT_FALSE(platform_->Memory().SmramLocked());
  // After restoring the unlocked snapshot, host code reads the original word without a violation.
  EXPECT_EQ(*static_cast<volatile std::uint64_t*>(smramWord_), 0x1122334455667788u);
  platform_->Restore(locked);
  EXPECT_TRUE(platform_->Memory().SmramLocked());
  EXPECT_EQ(platform_->CollectSmramViolations(), 0u) << "the platform's own copying is no violation";
  // The restore wrote into closed SMRAM without a violation, but this host read is stopped,
  // returns all ones and is counted; inside SMM the word reads 1.
  EXPECT_EQ(*static_cast<volatile std::uint64_t*>(smramWord_), ~0ull) << "closed again";
  EXPECT_EQ(platform_->CollectSmramViolations(), 1u);
  EXPECT_EQ(SmramWord(), 1u);
}

// PE code placed after a snapshot stops trapping when the snapshot is restored, and code the snapshot
// holds traps again.
TEST_F(SmramLock, SnapshotsKeepThePlacedCodeThatTraps) {
  if (!WithPeImages()) {
    GTEST_SKIP() << "this build makes no PE images";
  }
  // Taken before any image is loaded.
  const sim::PlatformSnapshot empty = platform_->TakeSnapshot();
  const sim::LoadResult loaded = platform_->Images().Load("SmmTestDriver");
  ASSERT_EQ(loaded.status, EFI_SUCCESS) << loaded.error;
  const std::uintptr_t code = platform_->Images().Find(loaded.handle)->begin;
  // NativeTraps reports the loaded image's start as code it tracks; restoring the empty snapshot
  // drops that, and restoring the placed snapshot brings it back.
  ASSERT_TRUE(sim::NativeTraps::IsCode(code));
  const sim::PlatformSnapshot placed = platform_->TakeSnapshot();
  platform_->Restore(empty);
  EXPECT_FALSE(sim::NativeTraps::IsCode(code));
  platform_->Restore(placed);
  EXPECT_TRUE(sim::NativeTraps::IsCode(code));
}

// std::_Exit ends the process at once with code 3, without running destructors or atexit handlers,
// so EXPECT_EXIT sees exactly 3.
void StopHere() { std::_Exit(3); }

TEST_F(SmramLock, StopPolicyEndsTheSimulation) {
  // The threadsafe style runs the death statement in a fresh re-executed process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child process the policy is set to Stop and SMRAM is locked, and the stopped read must
  // then reach StopHere; the empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        sim::NativeTraps::SetSmramPolicy(sim::SmramViolationPolicy::Stop, StopHere);
        platform_->Memory().LockSmram();
        Run(code_, {0x48, 0x8B, 0x07, 0xC3}, reinterpret_cast<std::uint64_t>(smramWord_), 0);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
