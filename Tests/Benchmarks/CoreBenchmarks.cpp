// What the simulator's hot paths cost: one driver debug message through the status-code listener.
#include <Library/EfiDriverLib.h>
#include <Protocol/StatusCode.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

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

}  // namespace

BENCHMARK_MAIN();
