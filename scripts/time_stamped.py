#!/usr/bin/env python3
"""Whether the signer of an exe's Authenticode signature carries a time
stamp (an RFC 3161 one, or a countersignature) among its unsigned
attributes: a signature without one verifies only while its certificate is
valid.
  scripts/time_stamped.py EXE     status 0 when it does; 1 when it carries
                                  none, or no signature can be read
"""
import struct
import sys

RFC3161 = bytes.fromhex("2b060104018237030301")  # 1.3.6.1.4.1.311.3.3.1
COUNTERSIGNATURE = bytes.fromhex("2a864886f70d010906")  # 1.2.840.113549.1.9.6


def items(data, start, end):
    """(tag, content start, content end) of each DER item in data[start:end]."""
    while start < end:
        tag, length = data[start], data[start + 1]
        start += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[start:start + count], "big")
            start += count
        if start + length > end:
            raise ValueError("an item runs past its parent")
        yield tag, start, start + length
        start += length


def only(data, start, end):
    return next(items(data, start, end))


def time_stamped(pe):
    """Whether the signer of the PE image `pe` carries a time stamp; raises
    ValueError, IndexError, StopIteration or struct.error on a signature
    that cannot be read."""
    header = struct.unpack_from("<I", pe, 0x3C)[0]
    optional = header + 24
    directory = optional + (112 if struct.unpack_from("<H", pe, optional)[0] == 0x20B else 96)
    table, size = struct.unpack_from("<II", pe, directory + 4 * 8)
    length = struct.unpack_from("<I", pe, table)[0]
    der = pe[table + 8:table + min(length, size)]
    _, start, end = only(der, 0, len(der))             # ContentInfo
    _, start, end = list(items(der, start, end))[1]    # its [0] content
    _, start, end = only(der, start, end)              # SignedData
    _, start, end = list(items(der, start, end))[-1]   # signerInfos
    _, start, end = only(der, start, end)              # the signer
    tag, start, end = list(items(der, start, end))[-1]
    if tag != 0xA1:                                    # no unsigned attributes
        return False
    for _, attr_start, attr_end in items(der, start, end):
        _, oid_start, oid_end = only(der, attr_start, attr_end)
        if der[oid_start:oid_end] in (RFC3161, COUNTERSIGNATURE):
            return True
    return False


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            return 0 if time_stamped(f.read()) else 1
    except (IndexError, ValueError, StopIteration, struct.error, OSError):
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
