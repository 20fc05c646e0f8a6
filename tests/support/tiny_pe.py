"""A small x86-64 Windows executable for the server's tests: headers that
pefile and osslsigncode take, one resource section holding a version
resource of the given version, and a filler section of `size` bytes, so that
scripts/publish.sh takes it for a release's build without a cross compiler.
It is never run."""
import struct

FILE_ALIGN = 0x200
SECTION_ALIGN = 0x1000
# Where the version resource's id (1) lies in the file: in the resource
# section, the first at FILE_ALIGN, after the type directory and its entry
# (24 bytes) and the name directory's header (16).
VERSION_NAME_ID_AT = FILE_ALIGN + 24 + 16


def _align(n, to):
    return (n + to - 1) // to * to


def _version_resource(version):
    year, month, day = (int(p) for p in version.split("."))
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    header = 6 + len(key)
    header += -header % 4
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000,
                        (year << 16) | month, day << 16, (year << 16) | month, day << 16,
                        0x3F, 0, 0x40004, 1, 0, 0, 0)
    total = header + len(fixed)
    head = struct.pack("<HHH", total, len(fixed), 0) + key
    return head + b"\0" * (header - len(head)) + fixed


def _resource_section(rva, version):
    """Type 16 (RT_VERSION) -> id 1 -> language 0x0804, three directory
    levels and one data entry, then the data."""
    data = _version_resource(version)
    directory = b""
    # Each directory: 16 bytes of header and one 8-byte entry.
    for level, ident in enumerate((16, 1, 0x0804)):
        following = (level + 1) * 24
        target = following | (0x80000000 if level < 2 else 0)
        directory += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", ident, target)
    data_at = len(directory) + 16
    directory += struct.pack("<IIII", rva + data_at, len(data), 0, 0)
    return directory + data


def make_exe(version, size=0, fill=b"\0"):
    """The bytes of an executable stating `version` (YYYY.MM.DD), at least
    `size` bytes long; `fill` gives the filler section's content."""
    rsrc_rva = SECTION_ALIGN
    rsrc = _resource_section(rsrc_rva, version)
    filler_size = max(_align(size, FILE_ALIGN), FILE_ALIGN)
    filler = (fill * (filler_size // len(fill) + 1))[:filler_size]
    sections = [(b".rsrc", rsrc_rva, rsrc, 0x40000040),
                (b".data", rsrc_rva + _align(len(rsrc), SECTION_ALIGN), filler, 0xC0000040)]
    headers_size = FILE_ALIGN
    image_size = _align(sections[-1][1] + len(filler), SECTION_ALIGN)

    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, len(sections), 0, 0, 0, 240, 0x0022)
    data_dirs = [(0, 0)] * 16
    data_dirs[2] = (rsrc_rva, len(rsrc))
    optional = struct.pack("<HBBIIIII", 0x20B, 14, 0, 0, filler_size, 0, 0, SECTION_ALIGN)
    optional += struct.pack("<QII", 0x140000000, SECTION_ALIGN, FILE_ALIGN)
    optional += struct.pack("<HHHHHHI", 6, 0, 0, 0, 6, 0, 0)
    optional += struct.pack("<IIIHH", image_size, headers_size, 0, 3, 0x8160)
    optional += struct.pack("<QQQQII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in data_dirs)
    table = b""
    raw = headers_size
    body = b""
    for name, rva, content, flags in sections:
        raw_size = _align(len(content), FILE_ALIGN)
        table += struct.pack("<8sIIIIIIHHI", name, len(content), rva, raw_size, raw, 0, 0, 0, 0, flags)
        body += content + b"\0" * (raw_size - len(content))
        raw += raw_size
    head = dos + b"PE\0\0" + coff + optional + table
    return head + b"\0" * (headers_size - len(head)) + body


def version_of(image):
    """(year, month, day) that an executable made here states."""
    fixed = image.index(struct.pack("<I", 0xFEEF04BD), image.index("VS_VERSION_INFO\0".encode("utf-16-le")))
    ms, ls = struct.unpack_from("<II", image, fixed + 8)
    return ms >> 16, ms & 0xFFFF, ls >> 16


if __name__ == "__main__":
    import sys
    sys.stdout.buffer.write(make_exe(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 0))

