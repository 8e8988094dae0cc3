/*
 * Routes software SMIs to handlers that drivers register by value through the Framework dispatch
 * protocol. The constructor hooks a handler into the SMI controller that passes only software
 * causes on to Dispatch. Install then puts the protocol record into the boot-services database,
 * and the destructor uninstalls it only when that install set handle_. Protocol calls arrive at
 * static thunks that recover the owning object from the protocol pointer. Registrations stay in a
 * vector in registration order.
 */
#include "SwSmiDispatch.h"

#include <algorithm>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"

namespace sim {

// Throws std::logic_error when the platform has no SMI controller; the Smm reference comes from
// platform.Get.
SwSmiDispatch::SwSmiDispatch(Platform& platform) : platform_(platform), smm_(platform.Get<Smm>()) {
  SmiController* smi = SmiController::Find(platform);
  if (smi == nullptr) {
    throw std::logic_error("the software-SMI dispatch needs the SMI controller");
  }
  // owner is what the thunks read back to reach this object from the protocol pointer a driver
  // calls through.
  interface_.owner = this;
  interface_.protocol.Register = RegisterThunk;
  interface_.protocol.UnRegister = UnRegisterThunk;
  interface_.protocol.MaximumSwiValue = kMaximumSwiValue;
  // The lambda captures this, so each SMI the controller raises calls into this object, and
  // non-software causes are ignored.
  smi->AddHandler("SwSmiDispatch", [this](const SmiCause& cause) {
    if (cause.source == SmiSource::Software) {
      Dispatch(cause.command);
    }
  });
}

SwSmiDispatch::~SwSmiDispatch() {
  if (handle_ != nullptr) {
    platform_.BootDatabase().Uninstall(handle_, gEfiSmmSwDispatchProtocolGuid, &interface_.protocol);
  }
}

SwSmiDispatch& SwSmiDispatch::Install(Platform& platform) {
  auto& dispatch = platform.Emplace<SwSmiDispatch>(platform);
  if (EFI_ERROR(platform.BootDatabase().Install(&dispatch.handle_, gEfiSmmSwDispatchProtocolGuid,
                                                &dispatch.interface_.protocol, "SwSmiDispatch"))) {
    throw std::runtime_error("cannot install the software-SMI dispatch protocol");
  }
  return dispatch;
}

// The cast works because protocol is the first member of ProtocolRecord, so the address handed out
// at Install is also the record's address.
EFI_STATUS EFIAPI SwSmiDispatch::RegisterThunk(EFI_SMM_SW_DISPATCH_PROTOCOL* self, EFI_SMM_SW_DISPATCH function,
                                               EFI_SMM_SW_DISPATCH_CONTEXT* context, EFI_HANDLE* handle) {
  if (self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return reinterpret_cast<ProtocolRecord*>(self)->owner->Register(function, context, handle);
}

EFI_STATUS EFIAPI SwSmiDispatch::UnRegisterThunk(EFI_SMM_SW_DISPATCH_PROTOCOL* self, EFI_HANDLE handle) {
  if (self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return reinterpret_cast<ProtocolRecord*>(self)->owner->UnRegister(handle);
}

EFI_STATUS SwSmiDispatch::Register(EFI_SMM_SW_DISPATCH function, const EFI_SMM_SW_DISPATCH_CONTEXT* context,
                                   EFI_HANDLE* handle) {
  // The value must fit APM_CNT: 0xFF is accepted and 0x100 is rejected.
  if (function == nullptr || context == nullptr || handle == nullptr || context->SwSmiInputValue > kMaximumSwiValue) {
    return EFI_INVALID_PARAMETER;
  }
  // At most 256 live registrations; the same value or function may be registered again and gets
  // its own handle.
  if (registrations_.size() >= kMaxRegistrations) {
    return EFI_OUT_OF_RESOURCES;
  }
  SwSmiRegistration registration;
  registration.value = context->SwSmiInputValue;
  registration.function = function;
  // Handles count up from 1, so none is null, and a handle freed by UnRegister is not handed out
  // again while the counter grows.
  registration.handle = reinterpret_cast<EFI_HANDLE>(nextHandle_++);
  registration.image = smm_.ImageNameAt(reinterpret_cast<const void*>(function));
  registrations_.push_back(registration);
  *handle = registration.handle;
  return EFI_SUCCESS;
}

// An unknown or already removed handle gives EFI_INVALID_PARAMETER.
EFI_STATUS SwSmiDispatch::UnRegister(EFI_HANDLE handle) {
  const auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                  [&](const SwSmiRegistration& r) { return r.handle == handle; });
  if (found == registrations_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  registrations_.erase(found);
  return EFI_SUCCESS;
}

// With registrations for 0x10, 0x20 and 0x10, Dispatch(0x10) runs the first and third in that
// order and returns 2.
std::size_t SwSmiDispatch::Dispatch(std::uint8_t value) {
  // A handler may unregister itself: run over a copy of the list as it stood.
  const std::vector<SwSmiRegistration> current = registrations_;
  std::size_t run = 0;
  for (const SwSmiRegistration& registration : current) {
    if (registration.value == value) {
      // Each handler gets a fresh context holding its own value, so a handler that changes it does
      // not affect the next.
      EFI_SMM_SW_DISPATCH_CONTEXT context{registration.value};
      registration.function(registration.handle, &context);
      ++run;
    }
  }
  return run;
}

}  // namespace sim
