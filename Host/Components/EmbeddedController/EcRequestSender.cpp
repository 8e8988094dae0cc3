/*
 * Builds an EC_REQUEST record and its buffers in SMRAM from a host-side Request, signals the EC
 * request event with that record through the SMM notification services, then copies what the
 * handler left back into a Reply and frees every buffer. The SmmMode guard is held on the current
 * Smm for the whole exchange. The notification log is read right after the signal to learn how
 * many handlers ran.
 */
#include "EcRequestSender.h"

#include <algorithm>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "SmmNotifyServices.h"

namespace sim {

EcRequestSender& EcRequestSender::Install(Platform& platform) { return platform.Emplace<EcRequestSender>(platform); }

EcRequestSender::Reply EcRequestSender::Send(const Request& request) {
  SmmNotifyServices* notify = SmmNotifyServices::Current();
  if (notify == nullptr) {
    throw std::logic_error("EC requests need the SMM notification services");
  }
  Smm& smm = Smm::Current();
  SmmMode mode(smm);
  std::vector<void*> blocks;
  // Every block is remembered, so a later allocation failure frees the earlier ones before
  // throwing, and the normal path frees them all at the end. A size of 0 is raised to 1 so the
  // pool is never asked for an empty block.
  const auto allocate = [&](std::size_t size) {
    void* block = smm.AllocatePool(std::max<std::size_t>(size, 1));
    if (block == nullptr) {
      for (void* b : blocks) {
        smm.FreePool(b);
      }
      throw std::runtime_error("SMRAM exhausted for an EC request");
    }
    blocks.push_back(block);
    return static_cast<std::uint8_t*>(block);
  };
  auto* record = reinterpret_cast<EC_REQUEST*>(allocate(sizeof(EC_REQUEST)));
  *record = {};
  record->Function = request.function;
  record->Command = request.command;
  record->Offset = request.offset;
  if (request.withBlock) {
    record->Block = allocate(request.block.size());
    std::copy(request.block.begin(), request.block.end(), record->Block);
  }
  // The lengths describe the buffers: Data holds at least DataLength bytes (zeros past the given data).
  record->DataLength =
      request.dataLength.value_or(static_cast<std::uint8_t>(std::min<std::size_t>(request.data.size(), 0xFF)));
  // Example: 3 data bytes with dataLength 8 give an 8-byte buffer holding the 3 bytes, then 5
  // zeros. Empty data with no dataLength gives DataLength 0 and a null Data pointer. 300 data
  // bytes give DataLength 255 but a 300-byte buffer.
  if (!request.data.empty() || record->DataLength != 0) {
    const std::size_t size = std::max<std::size_t>(request.data.size(), record->DataLength);
    record->Data = allocate(size);
    std::fill_n(record->Data, size, 0);
    std::copy(request.data.begin(), request.data.end(), record->Data);
  }
  if (request.outLength != 0) {
    record->Out = allocate(request.outLength);
    std::fill_n(record->Out, request.outLength, 0);
  }
  record->OutLength = request.outLength;
  // EFI_NOT_READY marks the record as untouched, so a reply with that status means no handler set
  // one.
  record->Status = EFI_NOT_READY;

  // Only the first log entry added by this signal is examined, and only a Signalled entry supplies
  // the handler count; otherwise handlers stays 0.
  const std::size_t first = notify->Log().size();
  notify->Signal(&gEcRequestEventGuid, record, /*fromHost=*/true);
  ++sent_;

  Reply reply;
  if (notify->Log().size() > first && notify->Log()[first].type == NotifyLogEntry::Type::Signalled) {
    reply.handlers = notify->Log()[first].handlers;
  }
  reply.status = record->Status;
  reply.dataLength = record->DataLength;
  // All 32 block bytes are read back. Out is read back for request.outLength bytes, whatever a
  // handler left in OutLength.
  if (record->Block != nullptr) {
    std::copy_n(record->Block, reply.block.size(), reply.block.begin());
  }
  if (record->Out != nullptr) {
    reply.out.assign(record->Out, record->Out + request.outLength);
  }
  for (void* block : blocks) {
    smm.FreePool(block);
  }
  return reply;
}

}  // namespace sim
