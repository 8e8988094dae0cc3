// IchnSmiDispatch: the chipset's ICHn SMI dispatch protocol. SMM drivers register a handler for an SMI
// source (the serial IRQ, type 5, is the one this platform's devices raise); every SMI of that source
// runs the handlers registered for it, in registration order, each with its own copy of the context.
//
//   auto& ichn = sim::IchnSmiDispatch::Install(platform);   // after SmiController::Install
//   smi.Raise({.source = sim::SmiSource::SerialIrq});       // runs the type-5 handlers
//   ichn.Registrations(); ichn.Log();                       // for reports: who is attached, what ran
//
// The protocol lives in the boot-services database, where the Framework puts it and the drivers look.
// Contexts are copied into SMRAM at Register; the handle handed back is the copy's address.
#pragma once

#include <Protocol/SmmIchnDispatch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Platform;
class Smm;
enum class SmiSource : std::uint8_t;

struct IchnRegistration {
  EFI_HANDLE handle = nullptr;
  EFI_SMM_ICHN_SMI_TYPE type = IchnMch;
  EFI_SMM_ICHN_DISPATCH function = nullptr;
  std::string image;  // image holding the handler, when known
};

struct IchnDispatchEntry {
  EFI_SMM_ICHN_SMI_TYPE type = IchnMch;
  std::string image;
  EFI_STATUS status = EFI_SUCCESS;
};

class IchnSmiDispatch {
 public:
  static constexpr std::size_t kMaxHandlers = 64;
  static constexpr std::size_t kMaxLog = 1024;

  // Throws std::logic_error when another instance lives or the SMM or SMI controller is missing.
  explicit IchnSmiDispatch(Platform& platform);
  ~IchnSmiDispatch();
  IchnSmiDispatch(const IchnSmiDispatch&) = delete;
  IchnSmiDispatch& operator=(const IchnSmiDispatch&) = delete;

  static IchnSmiDispatch& Install(Platform& platform);
  static IchnSmiDispatch* Current();

  EFI_SMM_ICHN_DISPATCH_PROTOCOL* Interface() { return &interface_; }

  // The protocol's members.
  EFI_STATUS Register(EFI_SMM_ICHN_DISPATCH function, const EFI_SMM_ICHN_DISPATCH_CONTEXT* context, EFI_HANDLE* handle);
  EFI_STATUS UnRegister(EFI_HANDLE handle);

  // The SMI side, run in SMM: the handlers of `type`, in order. Returns how many ran.
  std::size_t Dispatch(EFI_SMM_ICHN_SMI_TYPE type);

  [[nodiscard]] const std::vector<IchnRegistration>& Registrations() const { return registrations_; }
  [[nodiscard]] const std::vector<IchnDispatchEntry>& Log() const { return log_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(interface_, registrations_, log_); }

  Platform& platform_;
  Smm& smm_;
  EFI_SMM_ICHN_DISPATCH_PROTOCOL interface_{};
  std::vector<IchnRegistration> registrations_;
  std::vector<IchnDispatchEntry> log_;
  EFI_HANDLE protocolHandle_ = nullptr;
};

// The ICHn type an SMI source reaches, when it is one.
bool IchnTypeOf(SmiSource source, EFI_SMM_ICHN_SMI_TYPE* type);

}  // namespace sim
