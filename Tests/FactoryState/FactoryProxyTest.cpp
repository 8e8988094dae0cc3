// The SMM build reached through the real SMM protocol proxy: for random member calls a boot-time caller
// and SMM code see the same results and leave the same store, and what the proxy refuses reaches neither
// SMRAM nor the store.
#include <algorithm>
#include <cstring>
#include <random>

#include "Core/EfiCall.h"
#include "Core/Memory.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/SmmMode.h"
#include "FactoryFixture.h"
#include "SmmProtocolProxy.h"

namespace factory_test {
namespace {

struct Op {
  std::size_t slot;
  std::vector<std::uint64_t> values;
  std::vector<Bytes> buffers;   // caller memory
  std::vector<std::size_t> at;  // value position of each buffer
};

struct Outcome {
  std::uint64_t status;
  std::vector<Bytes> buffers;
  bool operator==(const Outcome&) const = default;
};

// Random calls of every member with arguments that are sometimes wrong.
std::vector<Op> RandomOps(std::uint32_t seed, std::size_t count) {
  // The fixed seed makes the sequence reproducible, so both runs in the first test replay exactly
  // the same calls.
  std::mt19937 random(seed);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  // 15 and 99 are ids the state tests show have no bit, so some generated lists are deliberately
  // wrong.
  const std::uint32_t ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255, 15, 99};
  // Buffer size per member slot, the same table the fuzzer uses; 0 where the member takes only
  // values or nothing.
  constexpr std::size_t kSizes[] = {1,  4,  0,  0,  0, 264, 264, 11, 11, 81, 81, 8, 8,
                                    14, 14, 30, 30, 9, 9,   9,   0,  1,  7,  0,  0, 1};
  std::vector<Op> ops;
  for (std::size_t n = 0; n < count; ++n) {
    Op op;
    op.slot = pick(26);
    // Puts a 0 placeholder into values and records its position; Run later overwrites that
    // position with the address of the caller block holding these bytes.
    const auto buffer = [&](Bytes bytes) {
      op.at.push_back(op.values.size());
      op.values.push_back(0);
      op.buffers.push_back(std::move(bytes));
    };
    // Appends 0 to 4 random ids and then the 0 that ends the list, so an empty list is also
    // generated.
    const auto idList = [&] {
      const std::uint32_t length = pick(5);
      for (std::uint32_t i = 0; i < length; ++i) {
        op.values.push_back(ids[pick(17)]);
      }
      op.values.push_back(0);
    };
    const std::size_t size = kSizes[op.slot];
    switch (op.slot) {
      // A 1-byte answer buffer followed by an index from 0 to 23; the state tests show 22 is
      // already past the last group, so 22 and 23 are refused.
      case 0:
        buffer(Bytes(1, 0xEE));
        op.values.push_back(pick(24));
        break;
      case 1:
        buffer(Bytes(4, 0xEE));
        idList();
        break;
      case 2:
      case 3:
        idList();
        break;
      // Status record: code byte 0 to 9 covers mapped and unmapped codes, and text starts at
      // offset 4. One in four records gets 258 characters, past the 256 the service accepts; the
      // loop also stops at the record end.
      case 6: {
        Bytes record(264, 0);
        record[0] = static_cast<std::uint8_t>(pick(10));
        const std::uint32_t length = pick(4) == 0 ? 258 : pick(40);
        for (std::uint32_t i = 0; i < length && 4 + i < record.size(); ++i) {
          record[4 + i] = static_cast<std::uint8_t>('a' + pick(26));
        }
        buffer(std::move(record));
        break;
      }
      // Getter buffers carry the repeating QMFG pattern over all but the last 1 to 3 bytes, or the
      // whole buffer for slot 15. One in six gets an 'X' at a random position, which breaks the
      // pattern unless it lands in the zero tail.
      case 7:
      case 9:
      case 11:
      case 15: {
        Bytes pattern(size, 0);
        const std::size_t length = op.slot == 15 ? size : size - 1 - pick(3);
        for (std::size_t i = 0; i < length; ++i) {
          pattern[i] = static_cast<std::uint8_t>("QMFG"[i % 4]);
        }
        if (pick(6) == 0) {
          pattern[pick(static_cast<std::uint32_t>(size))] = 'X';
        }
        buffer(std::move(pattern));
        break;
      }
      // Setter texts of random length; one in six fills the whole buffer, leaving no zero within
      // the record size.
      case 8:
      case 10:
      case 12:
      case 16: {
        Bytes text(size, 0);
        const std::size_t length = pick(6) == 0 ? size : pick(static_cast<std::uint32_t>(size));
        for (std::size_t i = 0; i < length; ++i) {
          text[i] = static_cast<std::uint8_t>('A' + pick(26));
        }
        buffer(std::move(text));
        break;
      }
      // The dates mix real ones with 2100-02-29 (not a leap year), a non-digit and month 13.
      case 18: {
        const char* dates[] = {"20120229", "20130305", "21000229", "2012x101", "20121301", "20091231"};
        Bytes date(9, 0);
        std::memcpy(date.data(), dates[pick(6)], 8);
        buffer(std::move(date));
        break;
      }
      // Two one-byte values, each drawn from 0 to 255, and no buffer.
      case 23:
        op.values.push_back(pick(256));
        op.values.push_back(pick(256));
        break;
      // Any other member with a buffer gets one of its exact size filled with 0xEE; members
      // without a buffer are called with no values.
      default:
        if (size != 0) {
          buffer(Bytes(size, 0xEE));
        }
        break;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

class FactoryProxyTest : public FactoryFixture, public ::testing::Test {
 protected:
  void TearDown() override { platform_.reset(); }

  // Boots the SMM build with the SMI controller and the proxy installed during boot, then takes
  // the boot-time protocol the proxy serves from the boot database.
  void BootWithProxy(const sim::FactoryPlatformConfig& config = DefaultConfig()) {
    Boot(
        Build::Smm, config,
        [&] {
          sim::SmiController::Install(*platform_);
          proxy_ = &sim::SmmProtocolProxy::Install(*platform_);
        },
        false);
    ASSERT_EQ(startStatus_, EFI_SUCCESS);
    boot_ = static_cast<FACTORY_STATE_PROTOCOL*>(
        platform_->BootDatabase().LocateProtocol(gFactoryStateProtocolGuid).value_or(nullptr));
    ASSERT_NE(boot_, nullptr);
  }

  // One call, as a boot-time caller through the proxy or as SMM code on the SMM interface.
  Outcome Run(const Op& op, bool throughProxy) {
    // Works on a copy so the placeholders can be patched without changing the shared op, which the
    // second run replays.
    Op call = op;
    std::vector<void*> blocks;
    for (std::size_t b = 0; b < call.buffers.size(); ++b) {
      // A proxied caller owns boot pool memory and SMM code owns SMRAM pool memory, so each path
      // gets buffers where its real caller would have them.
      void* block = throughProxy ? platform_->Memory().Allocate(sim::MemoryRegion::BootPool, call.buffers[b].size(),
                                                                EfiBootServicesData)
                                 : smm_->AllocatePool(call.buffers[b].size());
      std::memcpy(block, call.buffers[b].data(), call.buffers[b].size());
      call.values[call.at[b]] = reinterpret_cast<std::uintptr_t>(block);
      blocks.push_back(block);
    }
    // Both protocols are viewed as arrays of function pointers indexed by member slot.
    const void* function = reinterpret_cast<void* const*>(throughProxy ? boot_ : protocol_)[op.slot];
    Outcome outcome;
    if (throughProxy) {
      outcome.status = sim::CallEfiFunction(function, call.values);
    } else {
      // Holds SMM mode for the direct call only.
      sim::SmmMode smi(sim::Smm::Current());
      outcome.status = sim::CallEfiFunction(function, call.values);
    }
    // The final buffer bytes are captured before each block is freed with the allocator that made
    // it.
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto* bytes = static_cast<const std::uint8_t*>(blocks[b]);
      outcome.buffers.emplace_back(bytes, bytes + call.buffers[b].size());
      throughProxy ? void(platform_->Memory().Free(blocks[b])) : void(smm_->FreePool(blocks[b]));
    }
    return outcome;
  }

  sim::SmmProtocolProxy* proxy_ = nullptr;
  FACTORY_STATE_PROTOCOL* boot_ = nullptr;
};

TEST_F(FactoryProxyTest, ABootTimeCallerAndSmmCodeSeeTheSameService) {
  auto config = DefaultConfig();
  config.access = sim::FactoryAccessMode::Absent;
  // Each seed is replayed twice from a fresh boot, first through the proxy, then directly;
  // outcomes[1] and stores[1] hold the proxy run.
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto ops = RandomOps(seed, 120);
    std::vector<Outcome> outcomes[2];
    std::vector<sim::Setting> stores[2];
    for (bool throughProxy : {true, false}) {
      BootWithProxy(config);
      // Flags 12 and 3 start set, so gated members have something to succeed or fail on.
      StoreWord(Bit(12) | Bit(3));
      for (std::size_t n = 0; n < ops.size(); ++n) {
        // The second half of the calls runs after ready to boot, under the gates that follow it.
        if (n == ops.size() / 2) {
          ReadyToBoot();
        }
        outcomes[throughProxy].push_back(Run(ops[n], throughProxy));
      }
      stores[throughProxy] = settings_->Store().List();
      if (throughProxy) {
        EXPECT_EQ(proxy_->Calls().size(), ops.size()) << "every call went through the proxy";
      }
    }
    for (std::size_t n = 0; n < ops.size(); ++n) {
      EXPECT_EQ(outcomes[1][n], outcomes[0][n]) << "call " << n << ", member slot " << ops[n].slot;
    }
    ASSERT_EQ(stores[1].size(), stores[0].size());
    for (std::size_t i = 0; i < stores[0].size(); ++i) {
      EXPECT_EQ(stores[1][i].Id, stores[0][i].Id);
      EXPECT_EQ(stores[1][i].Value, stores[0][i].Value) << "setting " << stores[0][i].Id;
    }
  }
}

TEST_F(FactoryProxyTest, EveryMemberIsForwardedAndItsRefusalsStayOutsideSmm) {
  BootWithProxy();
  ASSERT_EQ(proxy_->Proxies().size(), 1u);
  UINT32 result = 0;
  // In GetFlags, bit n of the answer belongs to the nth id. Here 13 and 12 are set and 3 is clear,
  // so the result is 0b011 = 3.
  ASSERT_EQ(boot_->SetFlags(12u, 13u, 0u), EFI_SUCCESS);
  ASSERT_EQ(boot_->GetFlags(&result, 13u, 12u, 3u, 0u), EFI_SUCCESS);
  EXPECT_EQ(result, 3u);
  EXPECT_EQ(proxy_->Calls().size(), 2u);
  for (const auto& call : proxy_->Calls()) {
    EXPECT_EQ(call.outcome, sim::SmmProtocolProxy::Outcome::Forwarded);
  }

  // A status record "buffer" inside SMRAM: the proxy refuses before SMM, SMRAM and the store stay.
  auto* smram = static_cast<std::uint8_t*>(smm_->AllocatePool(264));
  // A known fill, so any write into this SMRAM block would show.
  std::memset(smram, 0x5A, 264);
  const auto before = settings_->Store().List();
  // The number of SMIs taken so far; it must not change, which shows the refusals happen before
  // SMM is entered.
  const auto entries = sim::SmiController::Find(*platform_)->Taken();
  writes_ = 0;
  EXPECT_EQ(boot_->SetStatusRecord(reinterpret_cast<FACTORY_STATUS_RECORD*>(smram)), EFI_ACCESS_DENIED);
  EXPECT_EQ(boot_->GetStatusRecord(reinterpret_cast<FACTORY_STATUS_RECORD*>(smram + 8)), EFI_ACCESS_DENIED);
  // An id list without its 0 within the proxy's bound.
  std::vector<std::uint64_t> ids(65, 1);
  // The first id is a real flag. Only the length of the list, 65 ids before its 0, is what gets it
  // refused.
  ids[0] = 3;
  ids.push_back(0);
  EXPECT_EQ(sim::CallEfiFunction(reinterpret_cast<const void*>(boot_->SetFlags), ids), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim::SmiController::Find(*platform_)->Taken(), entries);
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(Bytes(smram, smram + 264), Bytes(264, 0x5A));
  EXPECT_EQ(settings_->Store().List().size(), before.size());
}

}  // namespace
}  // namespace factory_test
