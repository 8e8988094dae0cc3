// SMM proxy library: how an SMM driver has its SMM interface published at boot time through the SMM
// protocol proxy. The driver describes its members in a constexpr table of shapes, slot order being the
// interface's; PublishSmmProxy builds the descriptor table in SMRAM pool, hands it to the proxy and frees
// it again (the proxy copies what it keeps).
//
//   constexpr PROXY_ARGUMENT Status = ProxyValue(sizeof(EFI_STATUS));
//   constexpr PROXY_MEMBER_SHAPE kMembers[MY_MEMBER_COUNT] = {
//       {ProxyMemberFunction, Status, {ProxyBuffer(4), ProxyValue(4)}, 2},     // Get
//       {ProxyMemberFunction, Status, {ProxyValue(4)}, 1, 1},                   // Set (a zero-ended list)
//   };
//   PublishSmmProxy(Proxy, &gMySmmProtocolGuid, &gMyProtocolGuid, kMembers, MY_MEMBER_COUNT);
//
// Image linking: list SmmProxyLib after SmmDriverLib in add_efi_driver's LIBRARIES.
#pragma once
#include <Platform/SmmProtocolProxy.h>

struct PROXY_ARGUMENT {
  UINT32 Kind;
  UINT32 Size;
};

inline constexpr UINTN PROXY_SHAPE_MAX_ARGUMENTS = 6;
static_assert(PROXY_SHAPE_MAX_ARGUMENTS <= PROXY_MAX_ARGUMENTS);

struct PROXY_MEMBER_SHAPE {
  UINT32 MemberKind;
  PROXY_ARGUMENT Result;
  PROXY_ARGUMENT Arguments[PROXY_SHAPE_MAX_ARGUMENTS];
  UINT32 ArgumentCount;
  UINT32 VariableArguments = 0;
};

constexpr PROXY_ARGUMENT ProxyValue(UINT32 Size) { return {ProxyKindValue, Size}; }
constexpr PROXY_ARGUMENT ProxyBuffer(UINT32 Size) { return {ProxyKindBuffer, Size}; }

// Publishes the boot-time interface ProxyProtocolGuid that forwards to the SMM interface installed under
// SmmProtocolGuid: Count descriptors built from Shapes, every reserved field zero. The pool's status
// when SMRAM pool for the table runs out; else the proxy's status.
EFI_STATUS PublishSmmProxy(SMM_PROTOCOL_PROXY* Proxy, const EFI_GUID* SmmProtocolGuid,
                           const EFI_GUID* ProxyProtocolGuid, const PROXY_MEMBER_SHAPE* Shapes, UINTN Count);
