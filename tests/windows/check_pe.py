#!/usr/bin/python3
"""Reads the built Windows executable with pefile and checks its format and
resources: AMD64, GUI subsystem 6.0, ASLR with high-entropy addresses, DEP,
terminal-server aware, 1 MiB stack reserve with 4 KiB committed, only
system DLLs imported, and exactly the icon, icon group, version block and
manifest resources, in language 1033.

usage: check_pe.py <mirevane.exe> <256x256.png> <mirevane.manifest>
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_EN_US = 1033
VERSION_STRINGS = [
    ("CompanyName", "mirevane"),
    ("FileDescription", "Mirevane"),
    ("FileVersion", "1.0.0"),
    ("ProductName", "Mirevane"),
    ("ProductVersion", "1.0.0"),
]
# DLLs every Windows 10 has; the C and C++ runtimes are linked in statically.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll",
    "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "ws2_32.dll",
    "api-ms-win-core-synch-l1-2-0.dll",
}
ASM = "{urn:schemas-microsoft-com:asm.v1}"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def resources(pe):
    """{(type, name): [(language, bytes)]}"""
    found = {}
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in rtype.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                found.setdefault((rtype.id, name.id if name.id is not None else str(name.name)), []).append(
                    (lang.id, data))
    return found


def check_headers(pe):
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "machine is AMD64")
    check(pe.OPTIONAL_HEADER.Magic == 0x20B, "PE32+ (64-bit) optional header")
    opt = pe.OPTIONAL_HEADER
    check(opt.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], "GUI subsystem")
    check((opt.MajorSubsystemVersion, opt.MinorSubsystemVersion) == (6, 0),
          f"subsystem version 6.0 (got {opt.MajorSubsystemVersion}.{opt.MinorSubsystemVersion})")
    flags = pefile.DLL_CHARACTERISTICS
    for name in ("IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA", "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE",
                 "IMAGE_DLLCHARACTERISTICS_NX_COMPAT", "IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE"):
        check(opt.DllCharacteristics & flags[name], name)
    check(opt.SizeOfStackReserve == 1024 * 1024, f"stack reserve 1 MiB (got {opt.SizeOfStackReserve})")
    check(opt.SizeOfStackCommit == 4096, f"stack commit 4 KiB (got {opt.SizeOfStackCommit})")
    check(pe.FILE_HEADER.Characteristics & 0x0020, "large-address aware (needed for high entropy)")
    check(hasattr(pe, "DIRECTORY_ENTRY_BASERELOC"), "relocations kept (ASLR)")


def check_imports(pe):
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    check(imported <= SYSTEM_DLLS, f"only system DLLs imported (extra: {sorted(imported - SYSTEM_DLLS)})")
    check("webview2loader.dll" not in imported, "WebView2Loader.dll is loaded at run time, not imported")


def check_icon(found, png):
    check(found.get((RT_ICON, 1)) == [(LANG_EN_US, png)], "icon 1 is the 256 x 256 PNG, language 1033")
    width, height = struct.unpack(">II", png[16:24])
    bit_depth, colour_type, interlace = png[24], png[25], png[28]
    check(png.startswith(b"\x89PNG\r\n\x1a\n") and (width, height) == (256, 256), "the PNG is 256 x 256")
    check((bit_depth, colour_type, interlace) == (8, 6, 0), "8-bit RGBA, not interlaced")
    group = found.get((RT_GROUP_ICON, 32512))
    check(group is not None and len(group) == 1 and group[0][0] == LANG_EN_US, "icon group 32512, language 1033")
    if group:
        data = group[0][1]
        check(len(data) == 6 + 14, f"the group has one entry (got {len(data)} bytes)")
        reserved, kind, count = struct.unpack_from("<HHH", data, 0)
        check((reserved, kind, count) == (0, 1, 1), "group header: icon, one entry")
        if len(data) >= 20:
            w, h, colours, res, planes, bits, size, ident = struct.unpack_from("<BBBBHHIH", data, 6)
            check((w, h, colours, res) == (0, 0, 0, 0), "entry: width and height 0 (256), no palette")
            check((planes, bits) == (1, 32), "entry: 1 plane, 32 bits per pixel")
            check(size == len(png), f"entry: size {len(png)} (got {size})")
            check(ident == 1, "entry: icon 1")


def check_version(pe, found):
    check(len(found.get((RT_VERSION, 1), [])) == 1 and found[(RT_VERSION, 1)][0][0] == LANG_EN_US,
          "version resource 1, language 1033")
    fixed = pe.VS_FIXEDFILEINFO[0]
    check((fixed.FileVersionMS, fixed.FileVersionLS) == (0x00010000, 0), "file version 1.0.0.0")
    check((fixed.ProductVersionMS, fixed.ProductVersionLS) == (0x00010000, 0), "product version 1.0.0.0")
    check(fixed.FileFlagsMask == 0x3F and fixed.FileFlags == 0, "flags mask 0x3F, flags 0")
    check(fixed.FileOS == 0x40004, "operating system 0x40004")
    check((fixed.FileType, fixed.FileSubtype) == (1, 0), "file type 1 (application), subtype 0")
    check((fixed.FileDateMS, fixed.FileDateLS) == (0, 0), "date 0")
    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables = info.StringTable
        elif info.Key == b"VarFileInfo":
            translations = [var.entry for var in info.Var]
    check(len(tables) == 1 and tables[0].LangID == b"000004b0", "one string table, 000004b0")
    if tables:
        entries = [(k.decode(), v.decode()) for k, v in tables[0].entries.items()]
        check(entries == VERSION_STRINGS, f"version strings {VERSION_STRINGS} (got {entries})")
    check(translations == [{b"Translation": "0x0000 0x04b0"}], f"translation 0x0000/0x04B0 (got {translations})")


def check_manifest(found, manifest):
    entry = found.get((RT_MANIFEST, 1))
    check(entry is not None and len(entry) == 1 and entry[0][0] == LANG_EN_US, "manifest 1, language 1033")
    if not entry:
        return
    data = entry[0][1]
    check(data == manifest and len(data) == 334, f"the manifest's 334 bytes (got {len(data)})")
    root = ElementTree.fromstring(data)
    check(root.tag == ASM + "assembly" and root.get("manifestVersion") == "1.0", "root: asm.v1 assembly 1.0")
    identities = root.findall(f"{ASM}dependency/{ASM}dependentAssembly/{ASM}assemblyIdentity")
    expected = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}
    check(len(root) == 1 and len(identities) == 1 and dict(identities[0].attrib) == expected,
          "one dependency: common controls 6.0.0.0")
    text = data.decode()
    for absent in ("requestedExecutionLevel", "dpiAware", "supportedOS"):
        check(absent not in text, f"no {absent}")


def main():
    executable, png_path, manifest_path = sys.argv[1:4]
    pe = pefile.PE(executable)
    png = open(png_path, "rb").read()
    manifest = open(manifest_path, "rb").read()
    found = resources(pe)
    check_headers(pe)
    check_imports(pe)
    check(set(t for t, _ in found) == {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST},
          f"only icon, icon group, version and manifest resources (got types {sorted(set(t for t, _ in found))})")
    check(len(found) == 4, f"four resources (got {sorted(found)})")
    check_icon(found, png)
    check_version(pe, found)
    check_manifest(found, manifest)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(failures)} check(s) failed" if failures else "every check passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
