/*
 * Makes one call of an interface member by slot on behalf of boardsim, and ends the subcommand
 * that made it. CallMember copies each MemberCall buffer into fresh caller memory, which is SMRAM
 * when `smm` is set and boot-services pool otherwise. It patches the buffer addresses into the
 * argument values, calls the function pointer, then copies each buffer back and frees it.
 * FinishCall and PrintCallOutcome turn the resulting `out` object into an exit code and a JSON or
 * text report.
 */
#include "MemberCall.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "Board/UserText.h"
#include "Core/EfiCall.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"

namespace boardsim {

EFI_STATUS CallMember(sim::Platform& platform, bool smm, void* interface, std::size_t slot, MemberCall& call) {
  // Acting as SMM code, boardsim is in SMM for the whole call: its buffers and the interface are in SMRAM.
  std::optional<sim::SmmMode> smi;
  if (smm) {
    smi.emplace(sim::Smm::Current());
  }
  std::vector<void*> blocks;
  for (std::size_t b = 0; b < call.buffers.size(); ++b) {
    const std::size_t size = call.buffers[b].size();
    void* block = smm ? sim::Smm::Current().AllocatePool(size)
                      : platform.Memory().Allocate(sim::MemoryRegion::BootPool, size, EfiBootServicesData);
    if (block == nullptr) {
      throw std::runtime_error("no memory for the call's buffers");
    }
    std::memcpy(block, call.buffers[b].data(), size);
    blocks.push_back(block);
    // Fills the placeholder that Buffer appended with the block's address, e.g. values {level}
    // plus one Buffer gives at {1}, values {level, 0}, then values[1] becomes the block address.
    call.values[call.at[b]] = reinterpret_cast<std::uintptr_t>(block);
  }
  // The interface is read as an array of function pointers, and `slot` indexes it directly with no
  // bounds check against the interface's size.
  const void* function = static_cast<void* const*>(interface)[slot];
  const EFI_STATUS status = sim::CallEfiFunction(function, call.values);
  // Every buffer is copied back whatever the status, at its original size, so the caller sees
  // whatever the member left there.
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::memcpy(call.buffers[b].data(), blocks[b], call.buffers[b].size());
    smm ? void(sim::Smm::Current().FreePool(blocks[b])) : void(platform.Memory().Free(blocks[b]));
  }
  return status;
}

void FinishCall(BootedBoard& booted, const std::string& step, const CommonOptions& options, json& out,
                EFI_STATUS status, const std::string& what, int& exitCode,
                const std::function<void(const json&)>& print) {
  json recorded = booted.recorder->Step(step);
  if (!recorded["statusCodes"].empty()) {
    out["statusCodes"] = recorded["statusCodes"];
  }
  // A failed status or any image that failed during boot both yield kExitRefused.
  exitCode = EFI_ERROR(status) || booted.imagesFailed ? kExitRefused : 0;
  if (options.json) {
    std::cout << Dump(out) << "\n";
  } else if (print) {
    print(out);
  } else {
    PrintCallOutcome(out);
  }
  if (EFI_ERROR(status)) {
    std::cerr << "boardsim: " << what << ": " << StatusName(status) << "\n";
  }
}

void PrintCallOutcome(const json& out, std::initializer_list<std::string_view> skip) {
  std::cout << out["operation"].get<std::string>() << " (" << out["caller"].get<std::string>()
            << "): " << out["status"].get<std::string>() << "\n";
  // operation, caller and status were printed on the first line, and statusCodes is never shown in
  // text form.
  for (const auto& [key, value] : out.items()) {
    if (key == "operation" || key == "caller" || key == "status" || key == "statusCodes" ||
        std::find(skip.begin(), skip.end(), key) != skip.end()) {
      continue;
    }
    // Texts may come from outside (the store, the EC): shown escaped, as any outside text is.
    std::cout << "  " << key << ": "
              << sim::board::Escaped(value.is_string() ? value.get<std::string>() : value.dump(),
                                     sim::board::kUnlimited)
              << "\n";
  }
}

}  // namespace boardsim
