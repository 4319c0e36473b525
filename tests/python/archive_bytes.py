"""Byte-level helpers for tests that build or damage archives by hand:
CRC-32C, header patches with a recomputed header CRC, and a reader of the
footer's row-group entries that is independent of the module under test."""

import struct

_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    _TABLE.append(_c)


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = _TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def header_len(data):
    return 25 + struct.unpack_from("<H", data, 19)[0]


def patch_header(data, **fields):
    """The archive with header bytes changed (flags=, platform=, ...) and the
    header CRC recomputed, so that only the patched meaning differs."""
    offsets = {"seq_order": 14, "quality_binning": 15, "flags": 16, "group_size": 17, "platform": 18}
    out = bytearray(data)
    for name, value in fields.items():
        out[offsets[name]] = value
    n = header_len(out) - 4
    struct.pack_into("<I", out, n, crc32c(out[:n]))
    return bytes(out)


def flip(data, pos, mask=0x01):
    out = bytearray(data)
    out[pos] ^= mask
    return bytes(out)


def footer_offset(data):
    assert data[-4:] == b"ZELF"
    return struct.unpack_from("<Q", data, len(data) - 12)[0]


def footer_entries(data):
    """[(block_offset, read_count, [(offset, length, crc) x 3])] of the footer."""
    d = footer_offset(data)
    (n,) = struct.unpack_from("<I", data, d)
    entries = []
    for i in range(n):
        e = d + 4 + 60 * i
        block_offset, read_count = struct.unpack_from("<QI", data, e)
        streams = [struct.unpack_from("<QII", data, e + 12 + 16 * k) for k in range(3)]
        entries.append((block_offset, read_count, streams))
    return entries


def framed_slice(payload):
    return struct.pack("<II", len(payload), crc32c(payload)) + payload


def plain_header(flags=0, platform=1, ext=b""):
    """A bare 25-byte (+ extension) header of format 1.0 with a valid CRC."""
    fixed = b"ZELK" + bytes([1, 0]) + struct.pack("<Q", 0) + bytes([11, 0, flags, 1, platform])
    fixed += struct.pack("<H", len(ext)) + ext
    return fixed + struct.pack("<I", crc32c(fixed))
