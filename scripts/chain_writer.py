#!/usr/bin/env python3
"""Writes VirtualBox VDI and Microsoft VHD images, dynamic and differencing,
from raw disk states, and reads chains of them back. Standard library only;
make-chain-fixtures drives it.

The layouts follow the published descriptions of the formats: the VDI 1.1
header (pre-header with banner, signature 0xBEDA107F and version, then the
header of 0x190 bytes with the block map and data offsets, disk and block
size, block counts and the four UUIDs) and Microsoft's published VHD format
(footer, dynamic disk header, parent locators, block allocation table,
sector bitmaps, checksums, CHS geometry).

Writing
-------
    chain_writer.py vdi OUT STATE --key KEY [--prev PREV --parent PARENT.vdi]
                    [--parent-key KEY2 | --self-parent]
    chain_writer.py vhd OUT STATE --key KEY --time ISO [--prev PREV]
                    [--parent PARENT.vhd | --parent-key KEY2 --parent-time ISO]
                    [--parent-name NAME --relative PATH --absolute PATH]

STATE is the raw disk the image shows (with its parents). Without --prev the
image is a base (dynamic) image of the blocks of STATE that are not all
zeros. With --prev (the raw disk its parent shows) it is a differencing image:

  VDI  stores each whole 1 MiB block that differs from PREV; a block that
       became all zeros gets the zero-block entry 0xFFFFFFFE instead; all
       other entries are 0xFFFFFFFF (read from the parent).
  VHD  stores each 2 MiB block holding a sector that differs from PREV, with
       only the bits of those sectors set in the block's sector bitmap; the
       block's other sectors are filled with 0xEE, which no reader may show.

KEY names an image: its UUIDs (VDI creation and modification, VHD unique ID)
are UUID-5 of the key, so every run writes the same bytes. The parent's UUIDs
(and for VHD its time stamp) are read from --parent, or made up from
--parent-key (a parent that is not there, or another image's key), or, with
--self-parent, are the image's own.

Reading
-------
    chain_writer.py read NEWEST OUT      the disk as the chain ending at
                                         NEWEST shows it, child first, then
                                         each parent; the chain on stdout
    chain_writer.py broken NEWEST TEXT   reading fails with an error that
                                         contains TEXT
    chain_writer.py uuid KEY             the UUID that KEY gives
    chain_writer.py vhd-size MIB         the largest disk of at most MIB MiB
                                         that its CHS geometry gives exactly

A VDI's parent is the VDI whose creation UUID is the child's parent UUID, in
the child's folder, the folder above, or below either; a VHD's parent is
found by its relative locator (W2ru) and then its absolute one (W2ku),
checked against the parent unique ID and time stamp.
"""
import argparse
import datetime
import os
import struct
import sys
import uuid

SECTOR = 512

# --- VDI ---------------------------------------------------------------------
VDI_BANNER = b"<<< Oracle VM VirtualBox Disk Image >>>\n"
VDI_SIGNATURE = 0xBEDA107F
VDI_VERSION = 0x00010001
VDI_HEADER_SIZE = 0x190          # the header after the 72-byte pre-header
VDI_DYNAMIC, VDI_DIFF = 1, 4
VDI_BLOCK = 1 << 20
VDI_FREE, VDI_ZERO = 0xFFFFFFFF, 0xFFFFFFFE
VDI_MAP_OFFSET = 0x200

# --- VHD ---------------------------------------------------------------------
VHD_BLOCK = 2 << 20
VHD_DYNAMIC, VHD_DIFF = 3, 4
VHD_EPOCH = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)
VHD_TABLE_OFFSET = 1536          # after the footer copy and the dynamic header
VHD_GARBAGE = 0xEE


def key_uuid(key, part="create"):
    return uuid.uuid5(uuid.NAMESPACE_URL, f"quillmarsh-fixture:chains/{key}#{part}")


def fail(msg):
    raise SystemExit(f"chain_writer: {msg}")


def read_state(path):
    with open(path, "rb") as f:
        return f.read()


def all_zero(b):
    return b.count(0) == len(b)


# =============================================================================
# VDI writer
# =============================================================================

def vdi_header(kind, size, blocks, allocated, map_bytes, ids):
    h = bytearray(VDI_MAP_OFFSET)
    h[0:len(VDI_BANNER)] = VDI_BANNER
    struct.pack_into("<III", h, 0x40, VDI_SIGNATURE, VDI_VERSION, VDI_HEADER_SIZE)
    struct.pack_into("<II", h, 0x4C, kind, 0)                  # type, flags; comment stays empty
    data = VDI_MAP_OFFSET + map_bytes
    struct.pack_into("<II", h, 0x154, VDI_MAP_OFFSET, data)
    # Legacy geometry left to the reader (0/0/0), 512-byte sectors; 0x16C unused.
    struct.pack_into("<IIII", h, 0x15C, 0, 0, 0, SECTOR)
    struct.pack_into("<QIIII", h, 0x170, size, VDI_BLOCK, 0, blocks, allocated)
    for off, u in zip((0x188, 0x198, 0x1A8, 0x1B8), ids):
        h[off:off + 16] = u.bytes_le
    struct.pack_into("<IIII", h, 0x1C8, 0, 0, 0, SECTOR)     # LCHS geometry, likewise
    return bytes(h), data


def vdi_ids(path):
    """(creation UUID, modification UUID) of a VDI we wrote."""
    with open(path, "rb") as f:
        h = f.read(0x1D8)
    if len(h) < 0x1D8 or struct.unpack_from("<I", h, 0x40)[0] != VDI_SIGNATURE:
        fail(f"{path}: not a VDI")
    return uuid.UUID(bytes_le=h[0x188:0x198]), uuid.UUID(bytes_le=h[0x198:0x1A8])


def write_vdi(out, state, key, prev=None, parent_ids=None):
    size = len(state)
    if size % SECTOR:
        fail("the disk is not a whole number of sectors")
    if prev is not None and len(prev) != size:
        fail("the parent's disk has another size")
    count = -(-size // VDI_BLOCK)
    entries, stored = [], []
    for b in range(count):
        new = state[b * VDI_BLOCK:(b + 1) * VDI_BLOCK].ljust(VDI_BLOCK, b"\0")
        if prev is None:
            changed, zero = not all_zero(new), False
        else:
            old = prev[b * VDI_BLOCK:(b + 1) * VDI_BLOCK].ljust(VDI_BLOCK, b"\0")
            changed = new != old
            zero = changed and all_zero(new)
        if zero:
            entries.append(VDI_ZERO)
        elif changed:
            entries.append(len(stored))
            stored.append(new)
        else:
            entries.append(VDI_FREE)
    own = (key_uuid(key), key_uuid(key, "modify"))
    if prev is None:
        kind, link = VDI_DYNAMIC, (uuid.UUID(int=0), uuid.UUID(int=0))
    else:
        kind, link = VDI_DIFF, parent_ids
    map_bytes = -(-count * 4 // SECTOR) * SECTOR
    header, data = vdi_header(kind, size, count, len(stored), map_bytes, own + tuple(link))
    table = struct.pack(f"<{count}I", *entries).ljust(map_bytes, b"\xff")
    with open(out, "wb") as f:
        f.write(header + table)
        assert f.tell() == data
        for block in stored:
            f.write(block)
    return entries


def describe_vdi(entries):
    stored = [str(b) for b, e in enumerate(entries) if e not in (VDI_FREE, VDI_ZERO)]
    zero = [str(b) for b, e in enumerate(entries) if e == VDI_ZERO]
    return "stores blocks " + (",".join(stored) or "none") + ("; zero blocks " + ",".join(zero) if zero else "")


# =============================================================================
# VHD writer
# =============================================================================

def vhd_time(text):
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int((t - VHD_EPOCH).total_seconds())


def chs(size):
    """The CHS geometry Microsoft's VHD format derives from a disk size."""
    total = min(size // SECTOR, 65535 * 16 * 255)
    if total >= 65535 * 16 * 63:
        spt, heads = 255, 16
        cth = total // spt
    else:
        spt = 17
        cth = total // spt
        heads = max((cth + 1023) // 1024, 4)
        if cth >= heads * 1024 or heads > 16:
            spt, heads = 31, 16
            cth = total // spt
        if cth >= heads * 1024:
            spt, heads = 63, 16
            cth = total // spt
    return cth // heads, heads, spt


def chs_size(mib):
    """The largest disk of at most MIB MiB whose size its CHS geometry gives
    exactly, as Virtual PC makes them (readers that size a disk by its
    geometry and readers that use the footer's size then agree)."""
    c, h, s = chs(mib << 20)
    return c * h * s * SECTOR


def checksum(b):
    return (~sum(b)) & 0xFFFFFFFF


def vhd_footer(size, kind, uid, stamp):
    f = bytearray(512)
    f[0:8] = b"conectix"
    struct.pack_into(">IIQI", f, 8, 2, 0x00010000, 512, stamp)   # features, version, header at 512
    f[28:32] = b"qm  "                                             # creator application
    struct.pack_into(">I", f, 32, 0x00010000)
    f[36:40] = b"Wi2k"                                             # creator host OS
    c, h, s = chs(size)
    struct.pack_into(">QQHBBI", f, 40, size, size, c, h, s, kind)
    f[68:84] = uid.bytes
    struct.pack_into(">I", f, 64, checksum(f))
    return bytes(f)


def utf16(text, order):
    return text.encode("utf-16-be" if order == "be" else "utf-16-le")


def vhd_header(entries, parent, locators):
    h = bytearray(1024)
    h[0:8] = b"cxsparse"
    struct.pack_into(">QQIII", h, 8, 0xFFFFFFFFFFFFFFFF, VHD_TABLE_OFFSET, 0x00010000, entries, VHD_BLOCK)
    if parent:
        h[40:56] = parent["uid"].bytes
        struct.pack_into(">I", h, 56, parent["stamp"])
        name = utf16(parent["name"], "be")
        if len(name) > 512:
            fail("parent name too long")
        h[64:64 + len(name)] = name
    for i, (code, space, length, offset) in enumerate(locators):
        struct.pack_into(">4sIIIQ", h, 0x240 + 24 * i, code, space, length, 0, offset)
    struct.pack_into(">I", h, 36, checksum(h))
    return bytes(h)


def write_vhd(out, state, key, stamp, prev=None, parent=None):
    size = len(state)
    if size % SECTOR:
        fail("the disk is not a whole number of sectors")
    if prev is not None and len(prev) != size:
        fail("the parent's disk has another size")
    per = VHD_BLOCK // SECTOR
    bitmap_bytes = -(-per // 8 // SECTOR) * SECTOR
    count = -(-size // VHD_BLOCK)
    table_bytes = -(-count * 4 // SECTOR) * SECTOR
    # Parent locator data follows the table, one sector each.
    locators, loc_data = [], b""
    pos = VHD_TABLE_OFFSET + table_bytes
    if prev is not None:
        for code, path in ((b"W2ku", parent["absolute"]), (b"W2ru", parent["relative"])):
            raw = utf16(path, "le")
            space = -(-len(raw) // SECTOR)
            locators.append((code, space, len(raw), pos + len(loc_data)))
            loc_data += raw.ljust(space * SECTOR, b"\0")
    pos += len(loc_data)
    bat, blocks, summary = [], [], []
    for b in range(count):
        in_disk = min(per, (size - b * VHD_BLOCK) // SECTOR)
        new = state[b * VHD_BLOCK:b * VHD_BLOCK + in_disk * SECTOR]
        if prev is None:
            if all_zero(new):
                bat.append(0xFFFFFFFF)
                continue
            sectors = list(range(in_disk))
            data = bytearray(new.ljust(VHD_BLOCK, b"\0"))
        else:
            old = prev[b * VHD_BLOCK:b * VHD_BLOCK + in_disk * SECTOR]
            sectors = [i for i in range(in_disk)
                       if new[i * SECTOR:(i + 1) * SECTOR] != old[i * SECTOR:(i + 1) * SECTOR]]
            if not sectors:
                bat.append(0xFFFFFFFF)
                continue
            data = bytearray([VHD_GARBAGE]) * VHD_BLOCK
            for i in sectors:
                data[i * SECTOR:(i + 1) * SECTOR] = new[i * SECTOR:(i + 1) * SECTOR]
        bitmap = bytearray(bitmap_bytes)
        for i in sectors:
            bitmap[i // 8] |= 0x80 >> (i % 8)
        bat.append(pos // SECTOR)
        blocks.append(bytes(bitmap) + bytes(data))
        pos += bitmap_bytes + VHD_BLOCK
        summary.append((b, sectors))
    uid = key_uuid(key)
    footer = vhd_footer(size, VHD_DYNAMIC if prev is None else VHD_DIFF, uid, stamp)
    header = vhd_header(count, parent if prev is not None else None, locators)
    table = struct.pack(f">{count}I", *bat).ljust(table_bytes, b"\xff")
    with open(out, "wb") as f:
        f.write(footer + header + table + loc_data)
        for blk in blocks:
            f.write(blk)
        f.write(footer)
    return summary


def runs(numbers):
    out, start = [], None
    for i, n in enumerate(numbers):
        if start is None:
            start = n
        if i + 1 == len(numbers) or numbers[i + 1] != n + 1:
            out.append(f"{start}" if start == n else f"{start}-{n}")
            start = None
    return ",".join(out)


def describe_vhd(summary):
    if not summary:
        return "stores no blocks"
    return "; ".join(f"block {b} sectors {runs(s)}" for b, s in summary)


def vhd_identity(path):
    """Unique ID and time stamp of a VHD, from its footer at the end."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        if f.tell() < 512:
            fail(f"{path}: too short for a VHD")
        f.seek(-512, 2)
        foot = f.read(512)
    if foot[0:8] != b"conectix":
        fail(f"{path}: no VHD footer")
    return uuid.UUID(bytes=foot[68:84]), struct.unpack_from(">I", foot, 24)[0]


# =============================================================================
# Reader: a chain, child first, then each parent
# =============================================================================

class ChainError(Exception):
    pass


class Layer:
    """One image: sector(i) gives 512 bytes, or None for 'ask the parent'."""
    path = ""
    size = 0
    differencing = False

    def parent_path(self):
        raise NotImplementedError

    def _open(self, path):
        self.path = path
        self.f = open(path, "rb")
        self.f.seek(0, 2)
        self.file_size = self.f.tell()


class VdiLayer(Layer):
    def __init__(self, path):
        self._open(path)
        self.f.seek(0)
        h = self.f.read(0x1D8)
        if len(h) < 0x1D8:
            raise ChainError(f"{path}: too short for a VDI header")
        sig, ver, hsize, kind = struct.unpack_from("<IIII", h, 0x40)
        if sig != VDI_SIGNATURE or ver >> 16 != 1 or hsize < 0x180:
            raise ChainError(f"{path}: not a VDI 1.x image")
        if kind not in (VDI_DYNAMIC, 2, VDI_DIFF):
            raise ChainError(f"{path}: VDI image type {kind} not read")
        self.differencing = kind == VDI_DIFF
        map_off, self.data_off = struct.unpack_from("<II", h, 0x154)
        self.size, self.block, extra, count, allocated = struct.unpack_from("<QIIII", h, 0x170)
        if self.block == 0 or self.block % SECTOR or self.block > 1 << 30 or extra:
            raise ChainError(f"{path}: VDI block size {self.block}, extra {extra}")
        if self.size == 0 or self.size > count * self.block:
            raise ChainError(f"{path}: disk size {self.size} does not fit {count} blocks")
        if map_off + 4 * count > self.file_size:
            raise ChainError(f"{path}: block map past the end of the file")
        self.f.seek(map_off)
        self.map = struct.unpack(f"<{count}I", self.f.read(4 * count))
        for e in self.map:
            if e not in (VDI_FREE, VDI_ZERO) and (e >= allocated or
                                                  self.data_off + (e + 1) * self.block > self.file_size):
                raise ChainError(f"{path}: block map entry {e} past the data")
        self.create = uuid.UUID(bytes_le=h[0x188:0x198])
        self.modify = uuid.UUID(bytes_le=h[0x198:0x1A8])
        self.link = uuid.UUID(bytes_le=h[0x1A8:0x1B8])
        self.link_modify = uuid.UUID(bytes_le=h[0x1B8:0x1C8])

    def sector(self, i):
        b, within = divmod(i * SECTOR, self.block)
        e = self.map[b] if b < len(self.map) else VDI_FREE
        if e == VDI_FREE:
            return None if self.differencing else bytes(SECTOR)
        if e == VDI_ZERO:
            return bytes(SECTOR)
        self.f.seek(self.data_off + e * self.block + within)
        return self.f.read(SECTOR)

    def parent_path(self):
        if self.link == self.create:
            raise ChainError(f"{self.path}: names itself as its parent ({self.link})")
        here = os.path.dirname(os.path.abspath(self.path))
        places = [here, os.path.dirname(here)]
        seen = set()
        for top in places:
            for folder, dirs, files in os.walk(top):
                dirs.sort()
                for name in sorted(files):
                    p = os.path.join(folder, name)
                    if not name.lower().endswith(".vdi") or p in seen or os.path.samefile(p, self.path):
                        continue
                    seen.add(p)
                    try:
                        other = VdiLayer(p)
                    except ChainError:
                        continue
                    if other.create == self.link:
                        if other.modify != self.link_modify:
                            raise ChainError(f"{self.path}: parent {p} was changed after the child was made")
                        return p
        raise ChainError(f"{self.path}: parent VDI {self.link} not found")


class VhdLayer(Layer):
    def __init__(self, path):
        self._open(path)
        if self.file_size < 512 + 1024:
            raise ChainError(f"{path}: too short for a dynamic VHD")
        self.f.seek(-512, 2)
        foot = self.f.read(512)
        self.f.seek(0)
        if foot[0:8] != b"conectix" or self.f.read(512) != foot:
            raise ChainError(f"{path}: footer or its copy missing")
        if checksum(foot[:64] + b"\0\0\0\0" + foot[68:]) != struct.unpack_from(">I", foot, 64)[0]:
            raise ChainError(f"{path}: footer checksum wrong")
        self.stamp = struct.unpack_from(">I", foot, 24)[0]
        hdr_off, = struct.unpack_from(">Q", foot, 16)
        self.size, = struct.unpack_from(">Q", foot, 48)
        kind, = struct.unpack_from(">I", foot, 60)
        self.uid = uuid.UUID(bytes=foot[68:84])
        if kind not in (VHD_DYNAMIC, VHD_DIFF):
            raise ChainError(f"{path}: VHD disk type {kind} not read")
        self.differencing = kind == VHD_DIFF
        if hdr_off + 1024 > self.file_size:
            raise ChainError(f"{path}: dynamic header past the end")
        self.f.seek(hdr_off)
        h = self.f.read(1024)
        if h[0:8] != b"cxsparse":
            raise ChainError(f"{path}: no dynamic header")
        if checksum(h[:36] + b"\0\0\0\0" + h[40:]) != struct.unpack_from(">I", h, 36)[0]:
            raise ChainError(f"{path}: dynamic header checksum wrong")
        table, = struct.unpack_from(">Q", h, 16)
        entries, self.block = struct.unpack_from(">II", h, 28)
        if self.block < SECTOR or self.block % SECTOR or self.block > 1 << 30:
            raise ChainError(f"{path}: block size {self.block}")
        if self.size == 0 or self.size > entries * self.block:
            raise ChainError(f"{path}: disk size {self.size} does not fit {entries} blocks")
        if table + 4 * entries > self.file_size:
            raise ChainError(f"{path}: block table past the end")
        self.bitmap_bytes = -(-(self.block // SECTOR) // 8 // SECTOR) * SECTOR
        self.f.seek(table)
        self.bat = struct.unpack(f">{entries}I", self.f.read(4 * entries))
        for e in self.bat:
            if e != 0xFFFFFFFF and e * SECTOR + self.bitmap_bytes + self.block > self.file_size:
                raise ChainError(f"{path}: block at sector {e} past the end")
        self.parent_uid = uuid.UUID(bytes=h[40:56])
        self.parent_stamp = struct.unpack_from(">I", h, 56)[0]
        self.locators = {}
        for i in range(8):
            code, _space, length, _res, off = struct.unpack_from(">4sIIIQ", h, 0x240 + 24 * i)
            if code == b"\0\0\0\0":
                continue
            if length > 4096 or off + length > self.file_size:
                raise ChainError(f"{path}: parent locator {code!r} past the end")
            self.f.seek(off)
            self.locators[code] = self.f.read(length)
        self.bitmaps = {}

    def sector(self, i):
        b, within = divmod(i * SECTOR, self.block)
        e = self.bat[b] if b < len(self.bat) else 0xFFFFFFFF
        if e == 0xFFFFFFFF:
            return None if self.differencing else bytes(SECTOR)
        if b not in self.bitmaps:
            self.f.seek(e * SECTOR)
            self.bitmaps[b] = self.f.read(self.bitmap_bytes)
        s = within // SECTOR
        if not self.bitmaps[b][s // 8] & (0x80 >> (s % 8)):
            return None if self.differencing else bytes(SECTOR)
        self.f.seek(e * SECTOR + self.bitmap_bytes + within)
        return self.f.read(SECTOR)

    def parent_path(self):
        here = os.path.dirname(os.path.abspath(self.path))
        tried = []
        for code in (b"W2ru", b"W2ku"):
            if code not in self.locators:
                continue
            text = self.locators[code].decode("utf-16-le").rstrip("\0")
            tried.append(text)
            p = text.replace("\\", "/")
            if code == b"W2ru":
                p = os.path.normpath(os.path.join(here, p))
            if not os.path.isfile(p):
                continue
            uid, stamp = vhd_identity(p)
            if uid != self.parent_uid:
                raise ChainError(f"{self.path}: {p} is not its parent (unique ID {uid}, wanted {self.parent_uid})")
            if stamp != self.parent_stamp:
                raise ChainError(f"{self.path}: parent {p} has time stamp {stamp}, wanted {self.parent_stamp}")
            return p
        raise ChainError(f"{self.path}: parent not found (tried {', '.join(tried) or 'no locators'})")


def open_layer(path):
    with open(path, "rb") as f:
        head = f.read(0x48)
    if len(head) >= 0x44 and struct.unpack_from("<I", head, 0x40)[0] == VDI_SIGNATURE:
        return VdiLayer(path)
    if head[0:8] == b"conectix":
        return VhdLayer(path)
    raise ChainError(f"{path}: neither VDI nor VHD")


def open_chain(newest):
    chain = [open_layer(newest)]
    seen = {os.path.realpath(newest)}
    while chain[-1].differencing:
        p = chain[-1].parent_path()
        if os.path.realpath(p) in seen:
            raise ChainError(f"{chain[-1].path}: parent {p} is already in the chain (a loop)")
        seen.add(os.path.realpath(p))
        layer = open_layer(p)
        if layer.size != chain[0].size:
            raise ChainError(f"{p}: disk size {layer.size}, the child's is {chain[0].size}")
        chain.append(layer)
    return chain


def read_chain(newest):
    chain = open_chain(newest)
    out = bytearray()
    for i in range(chain[0].size // SECTOR):
        for layer in chain:
            s = layer.sector(i)
            if s is not None:
                break
        else:
            raise ChainError("a differencing image ends the chain")
        out += s
    return chain, bytes(out)


# =============================================================================
# Command line
# =============================================================================

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    v = sub.add_parser("vdi")
    v.add_argument("out")
    v.add_argument("state")
    v.add_argument("--key", required=True)
    v.add_argument("--prev")
    g = v.add_mutually_exclusive_group()
    g.add_argument("--parent")
    g.add_argument("--parent-key")
    g.add_argument("--self-parent", action="store_true")
    h = sub.add_parser("vhd")
    h.add_argument("out")
    h.add_argument("state")
    h.add_argument("--key", required=True)
    h.add_argument("--time", required=True)
    h.add_argument("--prev")
    h.add_argument("--parent")
    h.add_argument("--parent-key")
    h.add_argument("--parent-time")
    h.add_argument("--parent-name")
    h.add_argument("--relative")
    h.add_argument("--absolute")
    r = sub.add_parser("read")
    r.add_argument("newest")
    r.add_argument("out")
    b = sub.add_parser("broken")
    b.add_argument("newest")
    b.add_argument("text")
    u = sub.add_parser("uuid")
    u.add_argument("key")
    z = sub.add_parser("vhd-size")
    z.add_argument("mib", type=int)
    a = ap.parse_args()

    if a.cmd == "uuid":
        print(key_uuid(a.key))
    elif a.cmd == "vhd-size":
        print(chs_size(a.mib))
    elif a.cmd == "vdi":
        state = read_state(a.state)
        prev = read_state(a.prev) if a.prev else None
        ids = None
        if prev is not None:
            if a.parent:
                ids = vdi_ids(a.parent)
            elif a.parent_key:
                ids = (key_uuid(a.parent_key), key_uuid(a.parent_key, "modify"))
            elif a.self_parent:
                ids = (key_uuid(a.key), key_uuid(a.key, "modify"))
            else:
                fail("a differencing VDI needs --parent, --parent-key or --self-parent")
        entries = write_vdi(a.out, state, a.key, prev, ids)
        print(f"{a.out}: {key_uuid(a.key)}, {describe_vdi(entries)}")
    elif a.cmd == "vhd":
        state = read_state(a.state)
        prev = read_state(a.prev) if a.prev else None
        parent = None
        if prev is not None:
            if a.parent:
                uid, stamp = vhd_identity(a.parent)
            elif a.parent_key and a.parent_time:
                uid, stamp = key_uuid(a.parent_key), vhd_time(a.parent_time)
            else:
                fail("a differencing VHD needs --parent or --parent-key and --parent-time")
            if not (a.parent_name and a.relative and a.absolute):
                fail("a differencing VHD needs --parent-name, --relative and --absolute")
            parent = {"uid": uid, "stamp": stamp, "name": a.parent_name,
                      "relative": a.relative, "absolute": a.absolute}
        summary = write_vhd(a.out, state, a.key, vhd_time(a.time), prev, parent)
        print(f"{a.out}: {key_uuid(a.key)}, {describe_vhd(summary)}")
    elif a.cmd == "read":
        try:
            chain, data = read_chain(a.newest)
        except ChainError as e:
            fail(str(e))
        with open(a.out, "wb") as f:
            f.write(data)
        print(" -> ".join(layer.path for layer in chain))
    elif a.cmd == "broken":
        try:
            read_chain(a.newest)
        except ChainError as e:
            if a.text not in str(e):
                fail(f"{a.newest}: failed otherwise than expected: {e}")
            print(f"{a.newest}: {e}")
            return
        fail(f"{a.newest}: the chain read without error")


if __name__ == "__main__":
    main()
