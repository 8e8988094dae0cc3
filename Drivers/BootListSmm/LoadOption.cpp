// Walks over a stored or caller-supplied load option (Attributes, FilePathListLength, Description,
// device-path list, optional data). Options come from outside, so every length is checked against the
// option's own size before it is followed.
#include "BootListSmm.h"

namespace {

constexpr UINTN LOAD_OPTION_DESCRIPTION_OFFSET = 6;
constexpr UINTN LOAD_OPTION_FILE_PATH_LENGTH_OFFSET = 4;
constexpr UINTN NODE_HEADER_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN BBS_NODE_STRING_OFFSET = __builtin_offsetof(BBS_BBS_DEVICE_PATH, String);

UINTN NodeLength(const UINT8* Node) { return static_cast<UINTN>(Node[2]) | (static_cast<UINTN>(Node[3]) << 8); }

}  // namespace

bool LocateDevicePathList(const UINT8* Option, UINTN Size, DEVICE_PATH_LIST* List) {
  if (Option == nullptr || Size < LOAD_OPTION_DESCRIPTION_OFFSET) {
    return false;
  }
  for (UINTN Offset = LOAD_OPTION_DESCRIPTION_OFFSET; Offset + sizeof(CHAR16) <= Size; Offset += sizeof(CHAR16)) {
    if (ReadUnaligned16(Option + Offset) == 0) {
      List->Offset = Offset + sizeof(CHAR16);
      List->Length = ReadUnaligned16(Option + LOAD_OPTION_FILE_PATH_LENGTH_OFFSET);
      return true;
    }
  }
  return false;
}

bool IsLegacyOption(const UINT8* Option, UINTN Size) {
  DEVICE_PATH_LIST List;
  // Only the first node's type and subtype are looked at.
  if (!LocateDevicePathList(Option, Size, &List) || List.Offset + 2 > Size) {
    return false;
  }
  const UINT8* Node = Option + List.Offset;
  return (Node[0] & 0x7F) == BBS_DEVICE_PATH && Node[1] == BBS_BBS_DP;
}

bool FindBbsNode(const UINT8* Option, UINTN Size, BBS_NODE_INFO* Info) {
  DEVICE_PATH_LIST List;
  if (!LocateDevicePathList(Option, Size, &List)) {
    return false;
  }
  const UINTN ListEnd = List.Length > Size - List.Offset ? Size : List.Offset + List.Length;

  // The walk stops at the first node of type 5 or of subtype 1; only a 5/1 node there is a BBS node.
  UINTN Offset = List.Offset;
  for (;;) {
    if (Offset + NODE_HEADER_SIZE > ListEnd) {
      return false;
    }
    const UINT8* Node = Option + Offset;
    if (Node[0] == BBS_DEVICE_PATH || Node[1] == BBS_BBS_DP) {
      break;
    }
    // A zero length would never move the walk on.
    const UINTN Length = NodeLength(Node);
    if (Length == 0) {
      return false;
    }
    Offset += Length;
  }

  // The node's fields are taken from the option's bytes whatever the node's Length says; the
  // description ends at its terminator or at the end of the option.
  const UINT8* Node = Option + Offset;
  if (Node[0] != BBS_DEVICE_PATH || Node[1] != BBS_BBS_DP || Offset + BBS_NODE_STRING_OFFSET > Size) {
    return false;
  }
  const UINTN StringStart = Offset + BBS_NODE_STRING_OFFSET;
  UINTN StringLength = 0;
  while (StringStart + StringLength < Size && Option[StringStart + StringLength] != 0) {
    ++StringLength;
  }
  Info->DeviceType = ReadUnaligned16(Node + __builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType));
  Info->Description = reinterpret_cast<const CHAR8*>(Option + StringStart);
  Info->DescriptionLength = StringLength;
  return true;
}
