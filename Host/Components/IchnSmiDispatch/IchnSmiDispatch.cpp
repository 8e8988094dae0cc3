/*
 * Implements the ICHn SMI dispatch protocol for one live instance, found through a file-level
 * pointer by the protocol thunks and by the handler it adds to the SMI controller. Register copies
 * a context into SMM pool memory and uses the copy's address as the handle; UnRegister finds that
 * handle, drops the registration and frees the copy. On an SMI whose source maps to an ICHn type,
 * Dispatch calls each matching handler with its copy and logs the result up to a fixed limit.
 */
#include "IchnSmiDispatch.h"

#include <algorithm>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"

namespace sim {
namespace {

IchnSmiDispatch* gCurrent = nullptr;

EFI_STATUS EFIAPI RegisterThunk(EFI_SMM_ICHN_DISPATCH_PROTOCOL* This, EFI_SMM_ICHN_DISPATCH function,
                                EFI_SMM_ICHN_DISPATCH_CONTEXT* context, EFI_HANDLE* handle) {
  // A protocol pointer other than the live instance's interface is refused, including calls made
  // when no instance is current.
  if (gCurrent == nullptr || This != gCurrent->Interface()) {
    return EFI_INVALID_PARAMETER;
  }
  return gCurrent->Register(function, context, handle);
}

EFI_STATUS EFIAPI UnRegisterThunk(EFI_SMM_ICHN_DISPATCH_PROTOCOL* This, EFI_HANDLE handle) {
  if (gCurrent == nullptr || This != gCurrent->Interface()) {
    return EFI_INVALID_PARAMETER;
  }
  return gCurrent->UnRegister(handle);
}

}  // namespace

bool IchnTypeOf(SmiSource source, EFI_SMM_ICHN_SMI_TYPE* type) {
  // Only the serial IRQ source maps to an ICHn type; for any other source, type is left untouched
  // and false is returned.
  if (source == SmiSource::SerialIrq) {
    *type = IchnSerialIrq;
    return true;
  }
  return false;
}

IchnSmiDispatch::IchnSmiDispatch(Platform& platform) : platform_(platform), smm_(platform.Get<Smm>()) {
  if (gCurrent != nullptr) {
    throw std::logic_error("an ICHn SMI dispatcher already exists");
  }
  SmiController* smi = SmiController::Find(platform);
  if (smi == nullptr) {
    throw std::logic_error("the ICHn SMI dispatcher needs the SMI controller");
  }
  interface_.Register = RegisterThunk;
  interface_.UnRegister = UnRegisterThunk;
  gCurrent = this;
  // The gCurrent == this check keeps this handler from dispatching once this instance is no longer
  // the current one.
  smi->AddHandler("IchnSmiDispatch", [this](const SmiCause& cause) {
    EFI_SMM_ICHN_SMI_TYPE type{};
    if (gCurrent == this && IchnTypeOf(cause.source, &type)) {
      Dispatch(type);
    }
  });
}

IchnSmiDispatch::~IchnSmiDispatch() {
  if (protocolHandle_ != nullptr) {
    platform_.BootDatabase().Uninstall(protocolHandle_, gEfiSmmIchnDispatchProtocolGuid, &interface_);
  }
  gCurrent = nullptr;
}

IchnSmiDispatch& IchnSmiDispatch::Install(Platform& platform) {
  auto& dispatch = platform.Emplace<IchnSmiDispatch>(platform);
  if (EFI_ERROR(platform.BootDatabase().Install(&dispatch.protocolHandle_, gEfiSmmIchnDispatchProtocolGuid,
                                                &dispatch.interface_, "IchnSmiDispatch"))) {
    throw std::runtime_error("cannot install the ICHn SMI dispatch protocol");
  }
  return dispatch;
}

IchnSmiDispatch* IchnSmiDispatch::Current() { return gCurrent; }

EFI_STATUS IchnSmiDispatch::Register(EFI_SMM_ICHN_DISPATCH function, const EFI_SMM_ICHN_DISPATCH_CONTEXT* context,
                                     EFI_HANDLE* handle) {
  if (function == nullptr || context == nullptr || handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Lower types of the enum are accepted, though SMIs reach only the serial IRQ type.
  if (context->Type > IchnSerialIrq) {
    return EFI_INVALID_PARAMETER;  // a source this chipset does not have
  }
  if (registrations_.size() >= kMaxHandlers) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The handler gets its own copy of the context, in SMRAM where boot-time code cannot change it.
  auto* copy = static_cast<EFI_SMM_ICHN_DISPATCH_CONTEXT*>(smm_.AllocatePool(sizeof(EFI_SMM_ICHN_DISPATCH_CONTEXT)));
  if (copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *copy = *context;
  // The handle stored and handed out is the SMRAM copy itself; ImageNameAt names the image holding
  // the handler's address for the log.
  registrations_.push_back({copy, copy->Type, function, smm_.ImageNameAt(reinterpret_cast<const void*>(function))});
  *handle = copy;
  return EFI_SUCCESS;
}

EFI_STATUS IchnSmiDispatch::UnRegister(EFI_HANDLE handle) {
  const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [handle](const IchnRegistration& entry) { return entry.handle == handle; });
  // A null handle never matches, since every stored handle is a successful allocation.
  if (handle == nullptr || it == registrations_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  registrations_.erase(it);
  smm_.FreePool(handle);
  return EFI_SUCCESS;
}

std::size_t IchnSmiDispatch::Dispatch(EFI_SMM_ICHN_SMI_TYPE type) {
  std::size_t ran = 0;
  // A handler may unregister itself: walk a copy.
  const std::vector<IchnRegistration> current = registrations_;
  for (const IchnRegistration& entry : current) {
    if (entry.type != type) {
      continue;
    }
    // The handle and the context passed are the same SMRAM copy.
    const EFI_STATUS status = entry.function(entry.handle, static_cast<EFI_SMM_ICHN_DISPATCH_CONTEXT*>(entry.handle));
    ++ran;
    // Handlers still run once the log is full; only their entries are dropped.
    if (log_.size() < kMaxLog) {
      log_.push_back({type, entry.image, status});
    }
  }
  return ran;
}

}  // namespace sim
