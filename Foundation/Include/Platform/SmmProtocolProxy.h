// SMM protocol proxy: publishes a boot-time interface whose members forward each call into SMM, to the
// member at the same slot of an SMM interface, as a table of call descriptors describes them.
#pragma once
#include <Uefi/UefiBaseType.h>

enum PROXY_KIND : UINT32 {
  ProxyKindValue = 0,          // by value; Size is the width in bytes (result: 8 is a status)
  ProxyKindInterface = 1,      // the interface itself (This); Size is its size. Result of a data member.
  ProxyKindBuffer = 2,         // a pointer to exactly Size bytes
  ProxyKindCountedBuffer = 3,  // a pointer to as many bytes as the argument at position Size holds
  ProxyKindNone = 4,           // result only: the member returns nothing
};

struct PROXY_VALUE_DESCRIPTOR {
  UINT32 Kind;
  UINT32 Size;
  UINT64 Reserved;
};
static_assert(sizeof(PROXY_VALUE_DESCRIPTOR) == 16);

inline constexpr UINTN PROXY_MAX_ARGUMENTS = 8;

enum PROXY_MEMBER_KIND : UINT32 {
  ProxyMemberData = 0,
  ProxyMemberFunction = 1,
};

struct PROXY_CALL_DESCRIPTOR {
  UINT32 MemberKind;
  UINT32 Reserved0;
  PROXY_VALUE_DESCRIPTOR Result;
  UINT32 ArgumentCount;
  UINT32 VariableArguments;  // 1: a zero-ended list of further values like the last argument follows
  UINT64 Reserved1;
  PROXY_VALUE_DESCRIPTOR Arguments[PROXY_MAX_ARGUMENTS];
};
static_assert(sizeof(PROXY_CALL_DESCRIPTOR) == 168);
static_assert(__builtin_offsetof(PROXY_CALL_DESCRIPTOR, Result) == 8);
static_assert(__builtin_offsetof(PROXY_CALL_DESCRIPTOR, ArgumentCount) == 24);
static_assert(__builtin_offsetof(PROXY_CALL_DESCRIPTOR, VariableArguments) == 28);
static_assert(__builtin_offsetof(PROXY_CALL_DESCRIPTOR, Arguments) == 40);

// The SMM interface must be installed under SmmProtocolGuid first. Table is MemberCount descriptors,
// InterfaceSize is 8 x MemberCount; the service copies what it keeps before it returns.
using SMM_PROXY_PUBLISH = EFI_STATUS(EFIAPI*)(const EFI_GUID* SmmProtocolGuid, const EFI_GUID* ProxyProtocolGuid,
                                              UINTN InterfaceSize, UINTN MemberCount,
                                              const PROXY_CALL_DESCRIPTOR* Table);

struct SMM_PROTOCOL_PROXY {
  SMM_PROXY_PUBLISH PublishProxy;
};

inline constexpr EFI_GUID gSmmProtocolProxyGuid = {
    0xD3DD0586, 0x976D, 0x449F, {0x98, 0x37, 0x03, 0x92, 0xE9, 0x3B, 0x7D, 0x52}};
