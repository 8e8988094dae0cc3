/*
 * Switchable-graphics table of the NVIDIA GPU. The NVS area's address is a placeholder that the
 * platform's table fixup replaces with the area the NVIDIA ACPI driver made; the fields follow the
 * area's fixed layout.
 */
DefinitionBlock ("", "SSDT", 2, "ORVO", "NvdTabl", 0x00001000)
{
    OperationRegion (NVHG, SystemMemory, 0xFFFF0000, 0x00020400)
    Field (NVHG, AnyAcc, Lock, Preserve)
    {
        SIGN, 128,
        ALKB, 32,
        AREV, 32,
        Offset (0x100),
        ADDR, 32,
        RLEN, 32,
        Offset (0x180),
        CFG0, 8,
        CFG1, 8,
        CFG2, 8,
        Offset (0x1B0),
        DID1, 32,
        DID2, 32,
        DID3, 32,
        DID4, 32,
        DID5, 32,
        DID6, 32,
        DID7, 32,
        DID8, 32,
        Offset (0x200),
        DMKA, 16,
        DMKB, 16
    }

    /* The display masks the operating system asks for: active (Arg0) and connected (Arg1). */
    Method (HGDM, 2, Serialized)
    {
        DMKA = Arg0
        DMKB = Arg1
    }

    /* Length of the option-ROM copy at offset 0x400, for the ROM method of the GPU's driver. */
    Method (HGRL, 0, Serialized)
    {
        Return (RLEN)
    }

    /* Display output identifiers, in the area's order. */
    Method (HGDL, 0, Serialized)
    {
        Return (Package (0x08) { DID1, DID2, DID3, DID4, DID5, DID6, DID7, DID8 })
    }
}
