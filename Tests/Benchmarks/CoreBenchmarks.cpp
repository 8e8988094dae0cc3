// What the simulator's hot paths cost: one driver debug message through the status-code listener, a
// platform restore between fuzz inputs, and board files with many presets.
#include <Library/EfiDriverLib.h>
#include <Protocol/StatusCode.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "Board/Board.h"
#include "Core/Platform.h"
#include "Core/StatusCodeListener.h"

namespace {

constexpr char kImageName[] = "PlatformDataDxe";

// A debug record on the caller's stack, as the driver library builds it: "%a: %d files\n".
void BM_DebugMessage(benchmark::State& state) {
  sim::Platform platform(sim::PlatformConfig{});
  sim::StatusCodeListener& listener = platform.StatusCodes();
  for (auto _ : state) {
    DRIVER_LIB_DEBUG_RECORD record{};
    record.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    record.Header.Size = static_cast<UINT16>(sizeof(record) - sizeof(EFI_STATUS_CODE_DATA));
    record.Header.Type = gEfiStatusCodeDataTypeDebugGuid;
    record.ErrorLevel = static_cast<UINT32>(EFI_D_INFO);
    record.Arguments[0] = reinterpret_cast<std::uintptr_t>(kImageName);
    record.Arguments[1] = 4;
    std::strcpy(record.Format, "%a: %d files\n");
    listener.Report(EFI_DEBUG_CODE, 0, static_cast<UINT32>(EFI_D_INFO), &gEfiStandardCallerIdGuid, &record.Header,
                    false);
    benchmark::DoNotOptimize(listener.Entries().back().text.data());
    listener.Clear();
  }
}
BENCHMARK(BM_DebugMessage);
// A fixed count, for instruction counts per message under callgrind.
BENCHMARK(BM_DebugMessage)->Iterations(1000);

// A restore after what a typical input does: a pool block, a protocol on a new handle, an event.
void BM_PlatformRestore(benchmark::State& state) {
  sim::PlatformConfig config;
  config.stateInMemory = true;
  sim::Platform platform(config);
  const sim::PlatformSnapshot clean = platform.TakeSnapshot();
  constexpr EFI_GUID kGuid = {0x1B2C3D4E, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
  int interface = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform.Memory().Allocate(sim::MemoryRegion::BootPool, 256, EfiBootServicesData));
    EFI_HANDLE handle = nullptr;
    platform.BootDatabase().Install(&handle, kGuid, &interface);
    EFI_EVENT event = nullptr;
    platform.Events().Create(0, 0, nullptr, nullptr, &event);
    platform.Restore(clean);
  }
}
BENCHMARK(BM_PlatformRestore);

// A board presetting `count` settings and `count` variables. Each preset is checked against the earlier
// ones for a repeat; the time per board must grow linearly with the count (the report's order says so),
// as a check of each against all earlier ones once made it grow with the square.
void BM_ParseBoardPresets(benchmark::State& state) {
  std::string text = R"({"name":"b","identity":{"vendor":"V","product":"P"},"images":[],"settings":[)";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    text +=
        (i == 0 ? "" : ",") + std::string(R"({"namespace":"platform","id":)") + std::to_string(i) + R"(,"hex":"01"})";
  }
  text += R"(],"variables":[)";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    text += (i == 0 ? "" : ",") + std::string(R"({"name":"Var)") + std::to_string(i) + R"(","hex":"01"})";
  }
  text += "]}";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sim::board::ParseBoard(text, "bench.json").variables.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseBoardPresets)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

}  // namespace

BENCHMARK_MAIN();
