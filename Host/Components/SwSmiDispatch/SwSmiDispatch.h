// SwSmiDispatch: the Framework software-SMI dispatch protocol on the platform's SMI path. A driver
// registers a handler for one value written to APM_CNT; a software SMI with that value runs it (in
// registration order when several share a value). Installed in the boot-services database, where SMM drivers
// of the Framework model find their dispatch protocols while they start.
//
//   auto& dispatch = sim::SwSmiDispatch::Install(platform);   // after SmiController::Install
//   dispatch.Registrations();                                  // value, handler's image, for reports
#pragma once

#include <Protocol/SmmSwDispatch.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Platform;
class Smm;

struct SwSmiRegistration {
  UINTN value = 0;
  EFI_SMM_SW_DISPATCH function = nullptr;
  EFI_HANDLE handle = nullptr;  // the dispatch handle handed back
  std::string image;            // image holding the handler, when known
};

class SwSmiDispatch {
 public:
  static constexpr std::size_t kMaxRegistrations = 256;
  static constexpr UINTN kMaximumSwiValue = 0xFF;

  explicit SwSmiDispatch(Platform& platform);
  ~SwSmiDispatch();
  SwSmiDispatch(const SwSmiDispatch&) = delete;
  SwSmiDispatch& operator=(const SwSmiDispatch&) = delete;

  // Throws std::logic_error without the SMM or the SMI controller.
  static SwSmiDispatch& Install(Platform& platform);

  EFI_STATUS Register(EFI_SMM_SW_DISPATCH function, const EFI_SMM_SW_DISPATCH_CONTEXT* context, EFI_HANDLE* handle);
  EFI_STATUS UnRegister(EFI_HANDLE handle);
  // Runs the handlers of `value` (inside the SMI); the number run.
  std::size_t Dispatch(std::uint8_t value);

  [[nodiscard]] const std::vector<SwSmiRegistration>& Registrations() const { return registrations_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(registrations_, nextHandle_, handle_); }

  struct ProtocolRecord {
    EFI_SMM_SW_DISPATCH_PROTOCOL protocol;
    SwSmiDispatch* owner;
  };
  static EFI_STATUS EFIAPI RegisterThunk(EFI_SMM_SW_DISPATCH_PROTOCOL* self, EFI_SMM_SW_DISPATCH function,
                                         EFI_SMM_SW_DISPATCH_CONTEXT* context, EFI_HANDLE* handle);
  static EFI_STATUS EFIAPI UnRegisterThunk(EFI_SMM_SW_DISPATCH_PROTOCOL* self, EFI_HANDLE handle);

  Platform& platform_;
  Smm& smm_;
  ProtocolRecord interface_{};
  std::vector<SwSmiRegistration> registrations_;
  std::uintptr_t nextHandle_ = 1;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
