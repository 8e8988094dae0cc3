// One call of an interface member by its slot, made by boardsim after the boot as a boot-time caller or
// as SMM code, with the caller's buffers; and the end of a subcommand that made such a call.
//
//   MemberCall call;
//   call.values = {level};
//   call.Buffer(Bytes(4, 0));                  // an argument pointing to 4 bytes of caller memory
//   const EFI_STATUS status = CallMember(platform, smm, interface, slot, call);
//   ... call.buffers[0] holds what the member left there ...
//   FinishCall(booted, "factory", options, out, status, name, exitCode);
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"

namespace boardsim {

using Bytes = std::vector<std::uint8_t>;

// Values in argument order, and the caller's buffers they point into.
struct MemberCall {
  std::vector<std::uint64_t> values;
  std::vector<Bytes> buffers;   // copied into caller memory before the call and read back after
  std::vector<std::size_t> at;  // the value position of each buffer

  // Appends an argument that points to `bytes`.
  void Buffer(Bytes bytes) {
    at.push_back(values.size());
    values.push_back(0);
    buffers.push_back(std::move(bytes));
  }
};

// Calls the member at `slot` of `interface`. SMM code's buffers are SMRAM and the call runs in SMM; a
// boot-time caller's are boot-services pool. Throws std::runtime_error when that memory runs out.
EFI_STATUS CallMember(sim::Platform& platform, bool smm, void* interface, std::size_t slot, MemberCall& call);

// Ends a subcommand that made one call: the status codes reported since the boot join `out`, which is
// printed (JSON, or as `print` writes it, PrintCallOutcome without one); the exit status is kExitRefused
// when the call failed or an image did not start, and a failure is named on stderr as
// "boardsim: <what>: <status>".
void FinishCall(BootedBoard& booted, const std::string& step, const CommonOptions& options, json& out,
                EFI_STATUS status, const std::string& what, int& exitCode,
                const std::function<void(const json&)>& print = {});

// The text form of a call's outcome: "<operation> (<caller>): <status>", then every other key of `out`
// but those in `skip`, outside text escaped.
void PrintCallOutcome(const json& out, std::initializer_list<std::string_view> skip = {});

}  // namespace boardsim
