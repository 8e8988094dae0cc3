/*
 * Gives SMM handlers a registry where hooks are set by number, and gives the host a way to call
 * one. Only one registry may live at a time: the constructor publishes itself in a file-level
 * pointer that the C thunk uses, and throws when one is already set. Install allocates the
 * EC_HOOK_REGISTRY table in SMRAM and installs it in the SMM protocol database. Run copies a
 * request into SMRAM, calls the hook in SMM mode and copies the result back.
 */
#include "EcHookRegistry.h"

#include <algorithm>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"

namespace sim {
namespace {

EcHookRegistry* gCurrent = nullptr;

// The C entry point has no context, so it reaches the registry through gCurrent and answers
// EFI_NOT_READY when none lives.
EFI_STATUS EFIAPI RegisterHookThunk(UINTN number, EC_HOOK_HANDLER handler) {
  return gCurrent != nullptr ? gCurrent->Register(number, handler) : EFI_NOT_READY;
}

}  // namespace

EcHookRegistry::EcHookRegistry(Platform& platform) : platform_(platform) {
  if (gCurrent != nullptr) {
    throw std::logic_error("an EC hook registry lives already");
  }
  gCurrent = this;
}

// Clears the pointer only if it still names this registry.
EcHookRegistry::~EcHookRegistry() {
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

EcHookRegistry* EcHookRegistry::Current() { return gCurrent; }

EcHookRegistry& EcHookRegistry::Install(Platform& platform) {
  auto& registry = platform.Emplace<EcHookRegistry>(platform);
  Smm& smm = Smm::Current();
  registry.service_ = static_cast<EC_HOOK_REGISTRY*>(smm.AllocatePool(sizeof(EC_HOOK_REGISTRY)));
  if (registry.service_ == nullptr) {
    throw std::runtime_error("SMRAM exhausted for the EC hook registry");
  }
  registry.service_->RegisterHook = RegisterHookThunk;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(smm.Database().Install(&handle, gEcHookRegistryGuid, registry.service_, "EcHookRegistry"))) {
    throw std::runtime_error("cannot install the EC hook registry");
  }
  return registry;
}

// Registering a number again replaces its earlier handler; a null handler is refused and leaves
// the map unchanged.
EFI_STATUS EcHookRegistry::Register(UINTN number, EC_HOOK_HANDLER handler) {
  if (handler == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  hooks_[number] = handler;
  return EFI_SUCCESS;
}

// Returns false and leaves the request untouched when no hook has that number; otherwise the hook
// works on an SMRAM copy that may rewrite the request.
bool EcHookRegistry::Run(UINTN number, std::array<std::uint8_t, EC_HOOK_REQUEST_SIZE>& request) {
  const auto it = hooks_.find(number);
  if (it == hooks_.end()) {
    return false;
  }
  Smm& smm = Smm::Current();
  // The SMM mode guard lives until Run returns, covering the copy in, the hook call, the copy out
  // and the free.
  SmmMode mode(smm);
  auto* buffer = static_cast<std::uint8_t*>(smm.AllocatePool(request.size()));
  if (buffer == nullptr) {
    throw std::runtime_error("SMRAM exhausted for an EC hook request");
  }
  std::copy(request.begin(), request.end(), buffer);
  it->second(buffer);
  std::copy_n(buffer, request.size(), request.begin());
  smm.FreePool(buffer);
  return true;
}

}  // namespace sim
