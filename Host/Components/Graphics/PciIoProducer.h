// PciIoProducer: the PCI bus driver's part that drivers here meet — one PCI I/O protocol per PCI function
// (bridges excepted), each on a handle of its own, in location order. A function whose device model
// carries an option ROM gets a copy of it in boot pool memory (RomImage, RomSize); the others have none.
// Configuration reads and writes go to the function as the machine routes it now; the memory, I/O, DMA
// and attribute members are not provided (null).
//
//   sim::PciIoProducer::Install(platform, pci);
#pragma once

#include <Protocol/PciIo.h>

#include <memory>
#include <vector>

namespace sim {

class Platform;
class PciConfigSpace;
class PciFunction;

class PciIoProducer {
 public:
  PciIoProducer(Platform& platform, PciConfigSpace& pci);
  ~PciIoProducer();
  PciIoProducer(const PciIoProducer&) = delete;
  PciIoProducer& operator=(const PciIoProducer&) = delete;

  static PciIoProducer& Install(Platform& platform, PciConfigSpace& pci);

  struct Entry {
    EFI_PCI_IO_PROTOCOL protocol;  // first: members find the entry from This
    PciIoProducer* owner;
    PciFunction* function;
    EFI_HANDLE handle;
  };
  [[nodiscard]] const std::vector<std::unique_ptr<Entry>>& Entries() const { return entries_; }

  struct Saved {
    std::size_t entries;
  };
  [[nodiscard]] Saved CaptureState() const { return {entries_.size()}; }
  void RestoreState(const Saved& saved) { entries_.resize(saved.entries); }

 private:
  static EFI_STATUS EFIAPI ReadConfig(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                      UINTN count, void* buffer);
  static EFI_STATUS EFIAPI WriteConfig(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                       UINTN count, void* buffer);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                       UINTN* function);

  Platform& platform_;
  PciConfigSpace& pci_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace sim
