/*
 * Switchable-graphics table of the AMD GPU. The NVS area's address is a placeholder that platform code
 * outside the AMD ACPI driver fills; the fields follow the area's fixed layout.
 */
DefinitionBlock ("", "SSDT", 2, "ORVO", "AmdTabl", 0x00001000)
{
    OperationRegion (AMHG, SystemMemory, 0xFFFF0000, 0x00000400)
    Field (AMHG, AnyAcc, Lock, Preserve)
    {
        SIGN, 128,
        ALKB, 32,
        AREV, 32,
        ADDR, 32,
        Offset (0x100),
        DMKA, 16,
        DMKB, 16
    }

    /* The display masks the operating system asks for: active (Arg0) and connected (Arg1). */
    Method (HGDM, 2, Serialized)
    {
        DMKA = Arg0
        DMKB = Arg1
    }
}
