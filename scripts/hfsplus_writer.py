#!/usr/bin/env python3
"""Writes HFS+ and HFSX volume images from a description of a tree, and reads
them back to check them. Standard library only.

The layout follows Apple's Technical Note TN1150 "HFS Plus Volume Format"
(volume header and its copy, allocation file, B-trees of the catalog, the
extents overflow file and the attributes file, hard links, the journal info
block) and the public write-ups of decmpfs, the transparent compression of
Mac OS X 10.6 and later (the com.apple.decmpfs attribute and the resource
fork of 64 KiB zlib chunks). No Apple or third-party tool is used.

Writing a volume
----------------
    from hfsplus_writer import Volume
    v = Volume(block_size=4096, total_blocks=12288, journaled=True,
               catalog_node_size=8192, catalog_extents=2, name="Untitled")
    T = (create, content_mod, attribute_mod, access)   # Unix seconds, UTC
    v.mkdir("Docs", times=T)                            # mode 0o755, uid/gid 0
    v.add_file("Docs/a.txt", data, mode=0o644, uid=501, gid=20, times=T)
    v.add_file("big.bin", data, fragments=20)           # 20 extents, holes between
    v.add_file("big.bin", data, fragments=[1, 3, 2])    # or the block count of each
    v.add_file("f.bin", data, rsrc=b"...", rsrc_fragments=12)   # a resource fork
    v.add_file("c.txt", data, compressed="zlib-inline") # see COMPRESSIONS
    v.symlink("link", "Docs/a.txt", times=T)
    v.hardlink(["a.txt", "Docs/b.txt"], data, times=T)  # iNode<N> in the private folder
    v.build()                      # blocks and B-trees; write() calls it if needed
    v.delete("Docs/a.txt")         # as the driver does it (see below): files, symbolic
                                   # links and empty folders, not hard links
    v.move("Old/x.txt", "Docs/y.txt")
    v.write("volume.img")          # the volume alone: total_blocks * block_size bytes
    rows = v.manifest("volume.img", "disk.vdi")   # one dict per catalog record ever made

Paths are "/"-separated and relative to the root; names may be given in any
normal form: they are stored decomposed as HFS+ wants them (Unicode 3.2 NFD,
with U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF left alone) and written
to the manifest composed (NFC). HFS+ orders names with the case folding of
TN1150; this writer knows the folding of the characters it is likely to meet
(ASCII, Latin-1, combining marks, Greek capitals, fullwidth Latin, the
ignorable characters, and every page without case such as CJK, kana, Hangul
jamo and surrogates) and refuses a name with a character of a page whose
folding it does not carry (Latin Extended, Cyrillic, Armenian, Georgian). HFSX
volumes compare names as binary UTF-16 (keyCompareType 0xBC).

Allocation is first fit in the order the files were added, after the
metadata (allocation file, journal info block and journal, extents overflow
file, catalog file in `catalog_extents` pieces with a one-block hole between
them, attributes file). A fork with `fragments` is written piece by piece
with a one-block hole after each piece; later files may take the holes. Forks
of more than eight extents get records in the extents overflow file; so does
the catalog file itself when `catalog_extents` is over eight.

Deleting after build() works on the B-tree nodes as the driver does: a record
is removed by moving the records after it down (the bytes past the new free
space keep a stale copy), an index record follows the first key of its child,
a node left without records is taken out of its level's chain and cleared in
the node bitmap and otherwise left as it was. delete() also removes the file's
extents overflow and attribute records, frees its blocks in the allocation
bitmap (the data stays on disk) and updates valences and the header counts.
move() removes the old record, inserts the new one and rewrites the thread.
Removing the records of a node from its last to its first leaves all their
bytes in the node.

COMPRESSIONS (decmpfs; the data fork stays empty, UF_COMPRESSED is set):
    "uncompressed-inline"  type 1, the bytes follow the 16-byte header
    "zlib-inline"          type 3, a zlib stream follows the header
    "raw-inline"           type 3, 0xFF then the bytes (stored)
    "zlib-rsrc"            type 4, 64 KiB chunks in the resource fork, each a
                           zlib stream or, when that is not smaller, 0xFF and
                           the bytes; resource fork header, block table, map
    "lzvn"                 type 8, 64 KiB chunks in the resource fork behind a
                           table of offsets, each stored (0x06 then the bytes)

Checking a volume
-----------------
    python3 hfsplus_writer.py --check IMAGE [--manifest TSV --image NAME]

reads IMAGE (a raw disk with an MBR or GPT, or a bare volume) on its own,
without this module's writer: the volume header and its copy, the journal,
the allocation bitmap against every fork, each B-tree from its header node
through the index nodes to the leaves (order, index keys, leaf chain, node
bitmap, counts), thread records, valences, and then every manifest row: live
ones reached by path with their kind, ids, mode, owner, times, size and
SHA-256 read back through extents, overflow records and decmpfs; deleted ones
absent from the live leaves and, where the row says so, present in a freed
catalog node with their data intact.
"""

import hashlib
import struct
import sys
import unicodedata
import zlib

HFS_EPOCH = 2082844800  # seconds from 1904-01-01 to 1970-01-01

FOLDER_REC, FILE_REC, FOLDER_THREAD, FILE_THREAD = 1, 2, 3, 4
THREAD_EXISTS, HAS_ATTRIBUTES, HAS_LINK_CHAIN = 0x0002, 0x0004, 0x0020
UF_COMPRESSED = 0x20
INVISIBLE, NAME_LOCKED, HAS_BEEN_INITED = 0x4000, 0x1000, 0x0100
PRIVATE_FOLDER = "\0\0\0\0HFS+ Private Data"
DECMPFS = "com.apple.decmpfs"
FIRST_LINK = "com.apple.system.hfs.firstlink"
COMPRESSIONS = {"uncompressed-inline": 1, "zlib-inline": 3, "raw-inline": 3, "zlib-rsrc": 4, "lzvn": 8}
CHUNK = 65536
MAX_INLINE_ATTR = 3802


def _hfs_time(unix):
    t = unix + HFS_EPOCH if unix else 0
    if not 0 <= t < 1 << 32:
        raise ValueError(f"time {unix} does not fit an HFS+ date")
    return t


# ---------------------------------------------------------------- names

_LEFT_ALONE = ((0x2000, 0x2FFF), (0xF900, 0xFAFF), (0x2F800, 0x2FAFF))


def decompose(name):
    """NAME as HFS+ stores it: Unicode 3.2 canonical decomposition, except in
    the ranges the format leaves composed."""
    out, run = [], []
    for ch in name:
        cp = ord(ch)
        if any(a <= cp <= b for a, b in _LEFT_ALONE):
            out.append(unicodedata.ucd_3_2_0.normalize("NFD", "".join(run)))
            run = []
            out.append(ch)
        else:
            run.append(ch)
    out.append(unicodedata.ucd_3_2_0.normalize("NFD", "".join(run)))
    return "".join(out)


def utf16(s):
    b = s.encode("utf-16-be", "surrogatepass")
    return struct.unpack(">%dH" % (len(b) // 2), b)


_IGNORABLE = set(range(0x200C, 0x2010)) | set(range(0x202A, 0x202F)) | set(range(0x206A, 0x2070)) | {0xFEFF}


def _fold(u):
    hi = u >> 8
    if hi == 0x00:
        if u == 0:
            return 0xFFFF  # NUL sorts after everything
        if 0x41 <= u <= 0x5A or u in (0xC6, 0xD0, 0xD8, 0xDE):
            return u + 0x20
        if 0xC0 <= u <= 0xDE and u != 0xD7:
            raise ValueError("precomposed capital U+%04X in a decomposed name" % u)
        return u
    if hi == 0x03:
        if 0x0300 <= u <= 0x036F or 0x03B1 <= u <= 0x03C9:
            return u
        if 0x0391 <= u <= 0x03A9 and u != 0x03A2:
            return u + 0x20
        raise ValueError("no case folding known here for U+%04X" % u)
    if hi in (0x01, 0x02, 0x04, 0x05, 0x10, 0x1E, 0x1F, 0x24, 0x2C, 0xA6, 0xA7):
        raise ValueError("no case folding known here for U+%04X" % u)
    if u in _IGNORABLE:
        return 0
    if 0x2160 <= u <= 0x216F:
        return u + 0x10
    if 0xFF21 <= u <= 0xFF3A:
        return u + 0x20
    return u


def name_order(units, binary):
    """The sort key of a name: TN1150's case-insensitive comparison (folded,
    ignorable characters dropped) or, on HFSX, binary UTF-16."""
    if binary:
        return tuple(units)
    return tuple(c for c in (_fold(u) for u in units) if c)


# ---------------------------------------------------------------- B-trees

LEAF, INDEX, HEADER, MAP = -1, 0, 1, 2
HDR_MAP_OFF = 14 + 106 + 128  # the map record of the header node


def _pack_nodes(sizes, usable, fill):
    """Groups consecutive items of SIZES (bytes, offset slot included) into
    nodes of USABLE bytes, each filled up to FILL of it."""
    limit = int(usable * fill)
    groups, cur, used = [], [], 2
    for i, sz in enumerate(sizes):
        if sz + 2 > usable:
            raise ValueError("a B-tree record of %d bytes does not fit a node" % sz)
        if cur and used + sz > limit:
            groups.append(cur)
            cur, used = [], 2
        cur.append(i)
        used += sz
    if cur:
        groups.append(cur)
    return groups


class BTree:
    """One B-tree file held in memory as its nodes."""

    def __init__(self, node_size, max_key_len, attributes, compare_type, order, variable_index):
        self.ns = node_size
        self.max_key_len = max_key_len
        self.attributes = attributes
        self.compare_type = compare_type
        self.order = order  # key bytes -> sort key
        self.variable_index = variable_index
        self.buf = bytearray()
        self.total = 0

    def map_nodes_for(self, total):
        hdr_bits = (self.ns - 256) * 8
        if total <= hdr_bits:
            return 0
        per = (self.ns - 20) * 8
        return -(-(total - hdr_bits) // per)

    def _index_key(self, key):
        if self.variable_index:
            return key
        return struct.pack(">H", self.max_key_len) + key[2:].ljust(self.max_key_len, b"\0")

    def plan(self, records, fill):
        """Leaf and index groups for RECORDS (sorted (key, data) pairs)."""
        usable = self.ns - 14
        levels = [_pack_nodes([len(k) + len(d) + 2 for k, d in records], usable, fill)] if records else []
        firsts = [records[g[0]][0] for g in levels[0]] if records else []
        while levels and len(levels[-1]) > 1:
            ikeys = [self._index_key(k) for k in firsts]
            groups = _pack_nodes([len(k) + 4 + 2 for k in ikeys], usable, fill)
            levels.append(groups)
            firsts = [firsts[g[0]] for g in groups]
        return levels

    def nodes_needed(self, records, fill):
        n = 1 + sum(len(level) for level in self.plan(records, fill))
        m = 0
        while self.map_nodes_for(n + m) > m:
            m += 1
        return n + m

    def build(self, records, total, fill, clump):
        ns = self.ns
        self.total = total
        self.buf = bytearray(total * ns)
        levels = self.plan(records, fill)
        nmap = self.map_nodes_for(total)
        nxt = 1 + nmap
        numbers = []
        for level in levels:
            numbers.append(list(range(nxt, nxt + len(level))))
            nxt += len(level)
        if nxt > total:
            raise ValueError("B-tree of %d nodes needs %d" % (total, nxt))
        used = [0] + list(range(1, 1 + nmap)) + [n for lv in numbers for n in lv]
        # leaves
        items = list(records)
        firsts = []
        for height, (level, nums) in enumerate(zip(levels, numbers), start=1):
            kind = LEAF if height == 1 else INDEX
            new_firsts = []
            for j, (group, n) in enumerate(zip(level, nums)):
                recs = [items[i] for i in group]
                flink = nums[j + 1] if j + 1 < len(nums) else 0
                blink = nums[j - 1] if j > 0 else 0
                self._write_node(n, flink, blink, kind, height, [k + d for k, d in recs])
                new_firsts.append(recs[0][0])
            firsts = new_firsts
            items = [(self._index_key(k), struct.pack(">I", n)) for k, n in zip(firsts, nums)]
        depth = len(levels)
        root = numbers[-1][0] if levels else 0
        first_leaf = numbers[0][0] if levels else 0
        last_leaf = numbers[0][-1] if levels else 0
        # header node and map nodes
        hdr = struct.pack(">HIIIIHHIIHIBBI64x", depth, root, len(records), first_leaf, last_leaf, ns,
                          self.max_key_len, total, total - len(used), 0, clump, 0, self.compare_type,
                          self.attributes)
        map_len = ns - 256
        self._write_node(0, 1 if nmap else 0, 0, HEADER, 0, [hdr, bytes(128), bytes(map_len)])
        for k in range(nmap):
            n = 1 + k
            self._write_node(n, n + 1 if k + 1 < nmap else 0, 0, MAP, 0, [bytes(ns - 20)], free_at=ns - 6)
        for n in used:
            self.set_node_bit(n, True)

    def _write_node(self, n, flink, blink, kind, height, recs, free_at=None):
        ns, base = self.ns, n * self.ns
        struct.pack_into(">IIbBHH", self.buf, base, flink, blink, kind, height, len(recs), 0)
        off = 14
        offs = []
        for r in recs:
            offs.append(off)
            self.buf[base + off:base + off + len(r)] = r
            off += len(r)
        offs.append(free_at if free_at is not None else off)
        if off + 2 * len(offs) > ns:
            raise ValueError("node overflow")
        for j, o in enumerate(offs):
            struct.pack_into(">H", self.buf, base + ns - 2 * (j + 1), o)

    # --- header fields
    def hget(self, fmt, off):
        return struct.unpack_from(">" + fmt, self.buf, 14 + off)[0]

    def hset(self, fmt, off, v):
        struct.pack_into(">" + fmt, self.buf, 14 + off, v)

    def set_node_bit(self, n, on):
        ns = self.ns
        hdr_bits = (ns - 256) * 8
        if n < hdr_bits:
            pos = HDR_MAP_OFF + n // 8
        else:
            n -= hdr_bits
            node = struct.unpack_from(">I", self.buf, 0)[0]
            per = (ns - 20) * 8
            while n >= per:
                node = struct.unpack_from(">I", self.buf, node * ns)[0]
                n -= per
            pos = node * ns + 14 + n // 8
        bit = 0x80 >> (n % 8)
        if on:
            self.buf[pos] |= bit
        else:
            self.buf[pos] &= ~bit & 0xFF

    # --- nodes
    def desc(self, n):
        return struct.unpack_from(">IIbBH", self.buf, n * self.ns)

    def offsets(self, n):
        cnt = self.desc(n)[4]
        base = n * self.ns + self.ns
        return [struct.unpack_from(">H", self.buf, base - 2 * (j + 1))[0] for j in range(cnt + 1)]

    def key_at(self, n, off):
        base = n * self.ns + off
        klen = struct.unpack_from(">H", self.buf, base)[0]
        return bytes(self.buf[base:base + 2 + klen])

    def record(self, n, i):
        offs = self.offsets(n)
        return bytes(self.buf[n * self.ns + offs[i]:n * self.ns + offs[i + 1]])

    def child_at(self, n, i):
        offs = self.offsets(n)
        return struct.unpack_from(">I", self.buf, n * self.ns + offs[i + 1] - 4)[0]

    def descend(self, order):
        """(path of (index node, record), leaf, index in leaf or None)."""
        n = self.hget("I", 2)
        path = []
        if n == 0:
            return path, 0, None
        while True:
            kind = self.desc(n)[2]
            offs = self.offsets(n)
            keys = [self.order(self.key_at(n, o)) for o in offs[:-1]]
            if kind == LEAF:
                return path, n, (keys.index(order) if order in keys else None)
            i = 0
            for j, k in enumerate(keys):
                if k <= order:
                    i = j
            path.append((n, i))
            n = self.child_at(n, i)

    def _remove_at(self, n, i):
        base, ns = n * self.ns, self.ns
        offs = self.offsets(n)
        cnt = len(offs) - 1
        start, end, free = offs[i], offs[i + 1], offs[cnt]
        size = end - start
        self.buf[base + start:base + free - size] = self.buf[base + end:base + free]
        new = offs[:i] + [o - size for o in offs[i + 1:]]
        struct.pack_into(">H", self.buf, base + 10, cnt - 1)
        for j, o in enumerate(new):
            struct.pack_into(">H", self.buf, base + ns - 2 * (j + 1), o)

    def _insert_at(self, n, i, rec):
        base, ns = n * self.ns, self.ns
        offs = self.offsets(n)
        cnt = len(offs) - 1
        free = offs[cnt]
        size = len(rec)
        if free + size + 2 * (cnt + 2) > ns:
            raise ValueError("no room in node %d for a record of %d bytes" % (n, size))
        start = offs[i] if i < cnt else free
        self.buf[base + start + size:base + free + size] = self.buf[base + start:base + free]
        self.buf[base + start:base + start + size] = rec
        new = offs[:i] + [start] + [o + size for o in offs[i:]]
        struct.pack_into(">H", self.buf, base + 10, cnt + 1)
        for j, o in enumerate(new):
            struct.pack_into(">H", self.buf, base + ns - 2 * (j + 1), o)

    def _fix_first_key(self, path, n):
        """After node N's first record changed: its index record follows."""
        while path:
            p, i = path[-1]
            first = self.key_at(n, 14)
            self._remove_at(p, i)
            self._insert_at(p, i, self._index_key(first) + struct.pack(">I", n))
            if i != 0:
                return
            path = path[:-1]
            n = p

    def _free_node(self, n):
        flink, blink, kind, _, _ = self.desc(n)
        if blink:
            struct.pack_into(">I", self.buf, blink * self.ns, flink)
        if flink:
            struct.pack_into(">I", self.buf, flink * self.ns + 4, blink)
        if kind == LEAF:
            if self.hget("I", 10) == n:
                self.hset("I", 10, flink)
            if self.hget("I", 14) == n:
                self.hset("I", 14, blink)
        self.set_node_bit(n, False)
        self.hset("I", 26, self.hget("I", 26) + 1)

    def remove(self, order):
        """Removes the leaf record of sort key ORDER; gives its bytes and the
        nodes freed."""
        path, n, i = self.descend(order)
        if i is None:
            raise KeyError(order)
        rec = self.record(n, i)
        self._remove_at(n, i)
        self.hset("I", 6, self.hget("I", 6) - 1)
        freed = []
        while self.desc(n)[4] == 0:
            self._free_node(n)
            freed.append(n)
            if not path:  # the root went: the tree is empty
                self.hset("H", 0, 0)
                self.hset("I", 2, 0)
                self.hset("I", 10, 0)
                self.hset("I", 14, 0)
                return rec, freed
            n, i = path.pop()
            self._remove_at(n, i)
        if i == 0:
            self._fix_first_key(path, n)
        return rec, freed

    def insert(self, key, data):
        order = self.order(key)
        path, n, i = self.descend(order)
        if i is not None:
            raise KeyError("key already present")
        if n == 0:
            raise ValueError("inserting into an empty tree is not supported")
        offs = self.offsets(n)
        keys = [self.order(self.key_at(n, o)) for o in offs[:-1]]
        pos = sum(1 for k in keys if k < order)
        self._insert_at(n, pos, key + data)
        self.hset("I", 6, self.hget("I", 6) + 1)
        if pos == 0:
            self._fix_first_key(path, n)

    def find(self, order):
        path, n, i = self.descend(order)
        if i is None:
            raise KeyError(order)
        return n, self.offsets(n)[i]


# ---------------------------------------------------------------- catalog

def cat_key(parent, units):
    return struct.pack(">HIH", 6 + 2 * len(units), parent, len(units)) + struct.pack(">%dH" % len(units), *units)


def ext_key(fork, file_id, start):
    return struct.pack(">HBBII", 10, fork, 0, file_id, start)


def attr_key(file_id, name):
    u = utf16(name)
    return struct.pack(">HHIIH", 12 + 2 * len(u), 0, file_id, 0, len(u)) + struct.pack(">%dH" % len(u), *u)


def _fork(logical, extents, total_blocks, clump=0):
    first = b"".join(struct.pack(">II", s, c) for s, c in extents[:8]).ljust(64, b"\0")
    return struct.pack(">QII", logical, clump, total_blocks) + first


class Entry:
    def __init__(self, vol, kind, name, parent, cnid, mode, uid, gid, times):
        self.kind = kind  # folder, file, symlink, hardlink, inode
        self.name = name
        self.units = utf16(decompose(name))
        if not 0 < len(self.units) <= 255:
            raise ValueError("a name takes 1 to 255 UTF-16 units: %r" % name)
        self.parent = parent
        self.cnid = cnid
        self.mode, self.uid, self.gid = mode, uid, gid
        if len(times) != 4:
            raise ValueError("times are (create, content mod, attribute mod, access)")
        self.times = tuple(times)
        self.children = {}
        self.data = b""
        self.rsrc = b""
        self.content = b""  # what a reader sees
        self.data_pieces = self.rsrc_pieces = None
        self.data_ext, self.rsrc_ext = [], []
        self.fixed_data = None  # (start, count) for the journal files
        self.compression = "-"
        self.attrs = []
        self.flags = THREAD_EXISTS if kind != "folder" else 0
        self.owner_flags = self.admin_flags = self.special = 0
        self.ftype, self.fcreator, self.finder_flags = b"\0\0\0\0", b"\0\0\0\0", 0
        self.note = ""
        self.deleted = False
        self.removed = None  # the record's bytes when it was removed
        self.moved_to = None
        self.inode = None  # for links: the iNode file
        if parent is not None:
            self.order = name_order(self.units, vol.binary)
            if self.order in parent.children:
                raise ValueError("%r is already in its folder" % name)
            parent.children[self.order] = self

    @property
    def path(self):
        parts = []
        e = self
        while e.parent is not None:
            parts.append(unicodedata.normalize("NFC", e.name).replace("\0", "\\0"))
            e = e.parent
        return "/" + "/".join(reversed(parts))


def _pieces(nblocks, fragments):
    if fragments is None or fragments == 1:
        return [nblocks] if nblocks else []
    if isinstance(fragments, int):
        if nblocks < fragments:
            raise ValueError("%d blocks cannot make %d fragments" % (nblocks, fragments))
        base, extra = divmod(nblocks, fragments)
        return [base + (1 if i < extra else 0) for i in range(fragments)]
    if sum(fragments) != nblocks:
        raise ValueError("fragments give %d blocks, the fork needs %d" % (sum(fragments), nblocks))
    return list(fragments)


def _rsrc_zlib(data):
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    blobs = []
    for c in chunks:
        z = zlib.compress(c, 9)
        blobs.append(z if len(z) < len(c) + 1 else b"\xff" + c)
    table = struct.pack("<I", len(blobs))
    off = 4 + 8 * len(blobs)
    for b in blobs:
        table += struct.pack("<II", off, len(b))
        off += len(b)
    body = table + b"".join(blobs)
    head = struct.pack(">IIII", 0x100, 0x100 + 4 + len(body), 4 + len(body), 0x32)
    rmap = head + struct.pack(">IHHHH", 0, 0, 0, 0x1C, 0x32)
    rmap += struct.pack(">H4sHH", 0, b"cmpf", 0, 0x0A)
    rmap += struct.pack(">HHB3sI", 1, 0xFFFF, 0, b"\0\0\0", 0)
    assert len(rmap) == 0x32
    raw_chunks = sum(1 for b in blobs if b[:1] == b"\xff")
    return head + bytes(0xF0) + struct.pack(">I", len(body)) + body + rmap, len(blobs), raw_chunks


def _rsrc_lzvn_stored(data):
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    blobs = [b"\x06" + c for c in chunks]
    off = 4 * (len(blobs) + 1)
    table = []
    for b in blobs:
        table.append(off)
        off += len(b)
    table.append(off)
    return struct.pack("<%dI" % len(table), *table) + b"".join(blobs), len(blobs)


class Volume:
    def __init__(self, block_size=4096, total_blocks=2048, hfsx=False, journaled=False, journal_size=None,
                 catalog_node_size=None, extents_node_size=4096, attributes_node_size=None,
                 catalog_extents=1, catalog_spare_nodes=8, spare_nodes=4, fill=0.8,
                 name="Untitled", create_time=1735689600, modify_time=None, write_count=1, volume_id=0):
        if block_size < 512 or block_size & (block_size - 1):
            raise ValueError("block size must be a power of two of at least 512")
        self.bs = block_size
        self.total_blocks = total_blocks
        self.size = block_size * total_blocks
        self.hfsx = hfsx
        self.binary = hfsx
        self.journaled = journaled
        self.cat_ns = catalog_node_size or (8192 if block_size >= 4096 else 4096)
        self.ext_ns = extents_node_size
        self.attr_ns = attributes_node_size or self.cat_ns
        self.catalog_extents = catalog_extents
        self.cat_spare = catalog_spare_nodes
        self.spare = spare_nodes
        self.fill = fill
        self.name = name
        self.create_time = create_time
        self.modify_time = modify_time or create_time
        self.write_count = write_count
        self.volume_id = volume_id
        self.used = bytearray(total_blocks)
        self.entries = []  # every entry ever made, in order
        self.ghosts = []  # old records of moved files
        self.next_cnid = 16
        self.built = False
        self.freed_nodes = []
        self.root = Entry(self, "folder", name, None, 2, 0o40755, 0, 0, (create_time,) * 4)
        self.entries.append(self.root)
        # the first 1536 bytes, the last 1024 (the copy of the header and 512 reserved bytes)
        self._mark(0, -(-1536 // block_size))
        tail = (self.size - 1024) // block_size
        self._mark(tail, total_blocks - tail)
        nbits = -(-total_blocks // 8)
        self.alloc_blocks = -(-nbits // block_size)
        self.alloc_ext = [(self._take(self.alloc_blocks), self.alloc_blocks)]
        self.jib = 0
        t0 = (create_time,) * 4
        if journaled:
            jsize = journal_size or 8 * 1024 * 1024
            if jsize % block_size:
                raise ValueError("journal size must be whole blocks")
            self.jib = self._take(1)
            jstart = self._take(jsize // block_size)
            self.journal_off, self.journal_size = jstart * block_size, jsize
            jib = struct.pack(">I32xQQ", 1, self.journal_off, jsize).ljust(block_size, b"\0")
            jhdr = self._journal_header(jsize)
            for nm, blob, ext in ((".journal", jhdr.ljust(jsize, b"\0"), (jstart, jsize // block_size)),
                                  (".journal_info_block", jib, (self.jib, 1))):
                e = self._new("file", nm, self.root, 0o100400, 0, 0, t0)
                e.data = e.content = blob
                e.fixed_data = ext
                e.data_pieces, e.rsrc_pieces = [], []
                e.ftype, e.fcreator = b"jrnl", b"hfs+"
                e.finder_flags = INVISIBLE | NAME_LOCKED
        priv = self._new("folder", PRIVATE_FOLDER, self.root, 0o40000, 0, 0, t0)
        priv.finder_flags = INVISIBLE
        self.private = priv

    @staticmethod
    def _journal_header(jsize):
        """An empty journal (start == end) as an Intel Mac writes it, little-endian."""
        jhdr_size = 512
        fields = [0x4A4E4C78, 0x12345678, jhdr_size, jhdr_size, jsize, 16384, 0, jhdr_size]
        raw = struct.pack("<IIQQQIII", *fields)
        fields[6] = journal_checksum(raw)
        return struct.pack("<IIQQQIII", *fields)

    # --- blocks
    def _mark(self, start, count, on=1):
        if start < 0 or start + count > self.total_blocks:
            raise ValueError("blocks %d+%d outside the volume" % (start, count))
        self.used[start:start + count] = bytes([on]) * count

    def _find_run(self, count, start=0):
        pos = start
        zero = bytes(count)
        while True:
            i = self.used.find(zero, pos)
            if i < 0 or i + count > self.total_blocks:
                raise ValueError("volume full: no run of %d free blocks" % count)
            return i

    def _take(self, count, start=0):
        i = self._find_run(count, start)
        self._mark(i, count)
        return i

    def _alloc_pieces(self, pieces):
        ext = []
        holes = []
        cursor = 0
        for k, n in enumerate(pieces):
            s = self._find_run(n, cursor)
            self._mark(s, n)
            ext.append((s, n))
            cursor = s + n
            if len(pieces) > 1 and k + 1 < len(pieces):
                if cursor < self.total_blocks and not self.used[cursor]:
                    self._mark(cursor, 1)
                    holes.append(cursor)
                cursor += 1
        for h in holes:
            self._mark(h, 1, 0)
        return ext

    # --- tree description
    def _new(self, kind, name, parent, mode, uid, gid, times):
        if self.built:
            raise RuntimeError("the volume is built; only delete() and move() are left")
        e = Entry(self, kind, name, parent, self.next_cnid, mode, uid, gid, times)
        self.next_cnid += 1
        self.entries.append(e)
        return e

    def _lookup(self, path):
        e = self.root
        for part in [p for p in path.split("/") if p]:
            e = e.children[name_order(utf16(decompose(part)), self.binary)]
        return e

    def _parent_of(self, path):
        parts = [p for p in path.split("/") if p]
        if not parts:
            raise ValueError("empty path")
        parent = self._lookup("/".join(parts[:-1]))
        if parent.kind != "folder":
            raise ValueError("%s: parent is not a folder" % path)
        return parent, parts[-1]

    def mkdir(self, path, mode=0o755, uid=0, gid=0, times=None):
        parent, name = self._parent_of(path)
        return self._new("folder", name, parent, 0o40000 | mode, uid, gid, times or (self.create_time,) * 4)

    def add_file(self, path, data, mode=0o644, uid=0, gid=0, times=None, fragments=None, rsrc=None,
                 rsrc_fragments=None, compressed=None, ftype=b"\0\0\0\0", fcreator=b"\0\0\0\0", note=""):
        parent, name = self._parent_of(path)
        e = self._new("file", name, parent, 0o100000 | mode, uid, gid, times or (self.create_time,) * 4)
        e.content = bytes(data)
        e.ftype, e.fcreator = ftype, fcreator
        e.note = note
        if compressed:
            if compressed not in COMPRESSIONS:
                raise ValueError("unknown compression %r" % compressed)
            if rsrc:
                raise ValueError("a compressed file keeps its resource fork for the chunks")
            ctype = COMPRESSIONS[compressed]
            head = struct.pack("<4sIQ", b"fpmc", ctype, len(data))
            if compressed == "zlib-inline":
                z = zlib.compress(data, 9)
                if z[0] & 0x0F == 0x0F:
                    raise ValueError("zlib stream would read as stored")
                attr = head + z
            elif compressed == "raw-inline":
                attr = head + b"\xff" + data
            elif compressed == "uncompressed-inline":
                attr = head + data
            elif compressed == "zlib-rsrc":
                attr = head
                e.rsrc, nchunks, raw = _rsrc_zlib(data)
                e.note = e.note or "%d chunks of 64 KiB in the resource fork%s" % (
                    nchunks, ", %d stored raw (0xFF)" % raw if raw else "")
            else:
                attr = head
                e.rsrc, nchunks = _rsrc_lzvn_stored(data)
                e.note = e.note or "decmpfs type 8 (LZVN, %d chunks in the resource fork): not expected to be read; the hash is of the uncompressed content" % nchunks
            if len(attr) > MAX_INLINE_ATTR:
                raise ValueError("%s: the decmpfs attribute is %d bytes, over %d" % (path, len(attr), MAX_INLINE_ATTR))
            e.attrs.append((DECMPFS, attr))
            e.flags |= HAS_ATTRIBUTES
            e.owner_flags |= UF_COMPRESSED
            e.compression = compressed
            e.rsrc_pieces = _pieces(-(-len(e.rsrc) // self.bs), rsrc_fragments)
            e.data_pieces = []
        else:
            e.data = e.content
            e.data_pieces = _pieces(-(-len(data) // self.bs), fragments)
            e.rsrc = bytes(rsrc or b"")
            e.rsrc_pieces = _pieces(-(-len(e.rsrc) // self.bs), rsrc_fragments)
        return e

    def symlink(self, path, target, times=None, uid=0, gid=0):
        parent, name = self._parent_of(path)
        e = self._new("symlink", name, parent, 0o120755, uid, gid, times or (self.create_time,) * 4)
        e.data = e.content = target.encode("utf-8")
        e.data_pieces = _pieces(-(-len(e.data) // self.bs), None)
        e.rsrc_pieces = []
        e.ftype, e.fcreator = b"slnk", b"rhap"
        return e

    def hardlink(self, paths, data, mode=0o644, uid=0, gid=0, times=None, fragments=None):
        """Files of several names: the content in iNode<N> of the private
        folder (N its CNID, the link reference), each name a link file."""
        times = times or (self.create_time,) * 4
        links = []
        for p in paths:
            parent, name = self._parent_of(p)
            e = self._new("hardlink", name, parent, 0o100000 | mode, 0, 0, times)
            e.data_pieces, e.rsrc_pieces = [], []
            e.ftype, e.fcreator = b"hlnk", b"hfs+"
            e.finder_flags = HAS_BEEN_INITED
            e.flags |= HAS_LINK_CHAIN
            links.append(e)
        ino = Entry(self, "inode", "iNode%d" % self.next_cnid, self.private, self.next_cnid,
                    0o100000 | mode, uid, gid, times)
        self.next_cnid += 1
        self.entries.append(ino)
        ino.data = ino.content = bytes(data)
        ino.data_pieces = _pieces(-(-len(data) // self.bs), fragments)
        ino.rsrc_pieces = []
        ino.special = len(links)  # link count
        ino.flags |= HAS_LINK_CHAIN | HAS_ATTRIBUTES
        ino.attrs.append((FIRST_LINK, b"%d\0" % links[0].cnid))
        for k, e in enumerate(links):
            e.inode = ino
            e.special = ino.cnid  # the link reference
            e.uid = links[k - 1].cnid if k else 0  # previous link of the chain
            e.gid = links[k + 1].cnid if k + 1 < len(links) else 0  # next link
            e.content = ino.content
            e.note = "hard link %d of %d to %s (link reference %d); ownerID/groupID hold the previous and next link" % (
                k + 1, len(links), ino.path, ino.cnid)
        ino.note = "the content of the hard links %s" % ", ".join(e.path for e in links)
        return links

    # --- records
    def _live(self):
        return [e for e in self.entries if not e.deleted]

    def _folder_rec(self, e):
        c, m, a, acc = (_hfs_time(t) for t in e.times)
        valence = sum(1 for ch in e.children.values() if not ch.deleted)
        finder = struct.pack(">8xHhhH", e.finder_flags, 0, 0, 0)
        return (struct.pack(">hHII5I", FOLDER_REC, e.flags, valence, e.cnid, c, m, a, acc, 0)
                + struct.pack(">IIBBHI", e.uid, e.gid, e.admin_flags, e.owner_flags, e.mode, e.special)
                + finder + bytes(16) + struct.pack(">II", 0, 0))

    def _file_rec(self, e):
        c, m, a, acc = (_hfs_time(t) for t in e.times)
        data_ext = [e.fixed_data] if e.fixed_data else e.data_ext
        return (struct.pack(">hHII5I", FILE_REC, e.flags, 0, e.cnid, c, m, a, acc, 0)
                + struct.pack(">IIBBHI", e.uid, e.gid, e.admin_flags, e.owner_flags, e.mode, e.special)
                + struct.pack(">4s4sHhhH", e.ftype, e.fcreator, e.finder_flags, 0, 0, 0) + bytes(16)
                + struct.pack(">II", 0, 0)
                + _fork(len(e.data), data_ext, sum(n for _, n in data_ext))
                + _fork(len(e.rsrc), e.rsrc_ext, sum(n for _, n in e.rsrc_ext)))

    def _record(self, e):
        parent_id = e.parent.cnid if e.parent is not None else 1
        key = cat_key(parent_id, e.units)
        data = self._folder_rec(e) if e.kind == "folder" else self._file_rec(e)
        return key, data

    def _thread(self, e):
        parent_id = e.parent.cnid if e.parent is not None else 1
        rtype = FOLDER_THREAD if e.kind == "folder" else FILE_THREAD
        return cat_key(e.cnid, ()), struct.pack(">hhIH", rtype, 0, parent_id, len(e.units)) + struct.pack(
            ">%dH" % len(e.units), *e.units)

    def _cat_order(self, key):
        parent, n = struct.unpack_from(">IH", key, 2)
        return parent, name_order(struct.unpack_from(">%dH" % n, key, 8), self.binary)

    @staticmethod
    def _ext_order(key):
        fork, fid, start = struct.unpack_from(">BxII", key, 2)
        return fid, fork, start

    @staticmethod
    def _attr_order(key):
        fid, start, n = struct.unpack_from(">IIH", key, 4)
        return fid, struct.unpack_from(">%dH" % n, key, 14), start

    def _catalog_records(self):
        recs = []
        for e in self._live():
            k, d = self._record(e)
            recs.append((self._cat_order(k), k, d))
            k, d = self._thread(e)
            recs.append((self._cat_order(k), k, d))
        recs.sort(key=lambda r: r[0])
        for a, b in zip(recs, recs[1:]):
            if a[0] == b[0]:
                raise ValueError("two catalog records with one key")
        return [(k, d) for _, k, d in recs]

    @staticmethod
    def _overflow(file_id, fork, ext):
        recs = []
        start = sum(n for _, n in ext[:8])
        rest = ext[8:]
        while rest:
            part, rest = rest[:8], rest[8:]
            recs.append((ext_key(fork, file_id, start),
                         b"".join(struct.pack(">II", s, n) for s, n in part).ljust(64, b"\0")))
            start += sum(n for _, n in part)
        return recs

    def _extent_records(self):
        recs = self._overflow(4, 0, self.cat_ext)
        for e in self._live():
            recs += self._overflow(e.cnid, 0, e.data_ext)
            recs += self._overflow(e.cnid, 0xFF, e.rsrc_ext)
        recs.sort(key=lambda r: self._ext_order(r[0]))
        return recs

    def _attr_records(self):
        recs = []
        for e in self._live():
            for name, value in e.attrs:
                data = struct.pack(">IIII", 0x10, 0, 0, len(value)) + value
                if len(data) % 2:
                    data += b"\0"
                recs.append((attr_key(e.cnid, name), data))
        recs.sort(key=lambda r: self._attr_order(r[0]))
        return recs

    def _tree(self, kind):
        if kind == "catalog":
            return BTree(self.cat_ns, 516, 6, 0xBC if self.binary else 0xCF, self._cat_order, True)
        if kind == "extents":
            return BTree(self.ext_ns, 10, 2, 0, self._ext_order, False)
        return BTree(self.attr_ns, 266, 6, 0, self._attr_order, True)

    def _file_nodes(self, needed, ns):
        """Nodes and blocks of a B-tree file of at least NEEDED nodes."""
        nbytes = needed * ns
        blocks = -(-nbytes // self.bs)
        return blocks * self.bs // ns, blocks

    # --- layout
    def build(self):
        if self.built:
            return
        bs = self.bs
        # the catalog's size does not depend on where things are: plan it with
        # the forks of the right number of extents (each at block 0)
        for e in self._live():
            if e.kind == "folder":
                continue
            e.data_ext = [(0, n) for n in e.data_pieces]
            e.rsrc_ext = [(0, n) for n in e.rsrc_pieces]
        cat = self._tree("catalog")
        cat_nodes, cat_blocks = self._file_nodes(cat.nodes_needed(self._catalog_records(), self.fill)
                                                 + self.cat_spare, self.cat_ns)
        per_node = max(1, self.cat_ns // bs)
        k = self.catalog_extents
        node_pieces = _pieces(cat_blocks // per_node, k) if k > 1 else [cat_blocks // per_node]
        self.cat_ext = [(0, n * per_node) for n in node_pieces]
        if sum(n for _, n in self.cat_ext) != cat_blocks:
            raise ValueError("catalog node size and block size do not divide")
        ext = self._tree("extents")
        ext_nodes, ext_blocks = self._file_nodes(ext.nodes_needed(self._extent_records(), self.fill)
                                                 + self.spare, self.ext_ns)
        att = self._tree("attributes")
        att_nodes, att_blocks = self._file_nodes(att.nodes_needed(self._attr_records(), self.fill)
                                                 + self.spare, self.attr_ns)
        # metadata, then the forks in the order the files were added
        self.ext_ext = [(self._take(ext_blocks), ext_blocks)]
        self.cat_ext = self._alloc_pieces([n for _, n in self.cat_ext])
        self.att_ext = [(self._take(att_blocks), att_blocks)]
        for e in self._live():
            if e.kind == "folder":
                continue
            e.data_ext = self._alloc_pieces(e.data_pieces)
            e.rsrc_ext = self._alloc_pieces(e.rsrc_pieces)
            for s, n in e.data_ext + e.rsrc_ext:
                self.next_allocation = s + n
        self.cat = cat
        cat.build(self._catalog_records(), cat_nodes, self.fill, cat_blocks * bs)
        self.ext = ext
        ext.build(self._extent_records(), ext_nodes, self.fill, ext_blocks * bs)
        self.att = att
        att.build(self._attr_records(), att_nodes, self.fill, att_blocks * bs)
        self.built = True

    # --- deletions
    def _set_valence(self, folder, delta):
        parent_id = folder.parent.cnid if folder.parent is not None else 1
        n, off = self.cat.find(self._cat_order(cat_key(parent_id, folder.units)))
        base = n * self.cat.ns + off
        klen = struct.unpack_from(">H", self.cat.buf, base)[0]
        pos = base + 2 + klen + 4
        v = struct.unpack_from(">I", self.cat.buf, pos)[0]
        struct.pack_into(">I", self.cat.buf, pos, v + delta)

    def delete(self, path):
        """Removes a file, or an empty folder, as the driver does."""
        self.build()
        e = self._lookup(path)
        if e is self.root or e.deleted:
            raise ValueError("cannot delete %s" % path)
        if e.kind == "folder" and any(not c.deleted for c in e.children.values()):
            raise ValueError("%s is not empty" % path)
        if e.kind in ("hardlink", "inode"):
            raise ValueError("deleting hard links is not supported")
        k, _ = self._record(e)
        e.removed, freed = self.cat.remove(self._cat_order(k))
        self.freed_nodes += freed
        _, freed = self.cat.remove(self._cat_order(cat_key(e.cnid, ())))
        self.freed_nodes += freed
        for key, _ in self._overflow(e.cnid, 0, e.data_ext) + self._overflow(e.cnid, 0xFF, e.rsrc_ext):
            self.ext.remove(self._ext_order(key))
        for name, _ in e.attrs:
            self.att.remove(self._attr_order(attr_key(e.cnid, name)))
        for s, n in e.data_ext + e.rsrc_ext:
            self._mark(s, n, 0)
        self._set_valence(e.parent, -1)
        e.deleted = True
        self.write_count += 1

    def move(self, old, new):
        """Renames or moves a file or folder: old record out, new record in,
        the thread rewritten."""
        self.build()
        e = self._lookup(old)
        if e is self.root or e.kind in ("hardlink", "inode"):
            raise ValueError("cannot move %s" % old)
        parent, name = self._parent_of(new)
        k, d = self._record(e)
        ghost = Entry.__new__(Entry)
        ghost.__dict__.update(e.__dict__)
        ghost.deleted = True
        ghost.moved_to = e
        ghost.removed, freed = self.cat.remove(self._cat_order(k))
        self.freed_nodes += freed
        self._set_valence(e.parent, -1)
        del e.parent.children[e.order]
        e.name = name
        e.units = utf16(decompose(name))
        e.order = name_order(e.units, self.binary)
        if e.order in parent.children:
            raise ValueError("%s exists" % new)
        e.parent = parent
        parent.children[e.order] = e
        ghost.note = "moved to %s: the live record has the same CNID and wins" % e.path
        self.ghosts.append(ghost)
        k2, _ = self._record(e)
        self.cat.insert(k2, d)
        tk, td = self._thread(e)
        self.cat.remove(self._cat_order(tk))
        self.cat.insert(tk, td)
        self._set_valence(parent, +1)
        self.write_count += 1

    # --- output
    def volume_header(self):
        live = self._live()
        files = sum(1 for e in live if e.kind != "folder")
        folders = sum(1 for e in live if e.kind == "folder") - 1
        free = self.total_blocks - sum(self.used)
        attrs = (1 << 8) | ((1 << 13) if self.journaled else 0)
        sig, ver = (b"HX", 5) if self.hfsx else (b"H+", 4)
        t = _hfs_time(self.create_time)
        finder = [0] * 6 + [self.volume_id >> 32, self.volume_id & 0xFFFFFFFF]
        vh = struct.pack(">2sHI4sIIIIIIIIIIIIIIIQ8I", sig, ver, attrs, b"HFSJ" if self.journaled else b"10.0",
                         self.jib, t, _hfs_time(self.modify_time), 0, t, files, folders, self.bs, self.total_blocks, free,
                         getattr(self, "next_allocation", 0), 65536, 65536, self.next_cnid, self.write_count,
                         1, *finder)

        def fork(ext, nbytes):
            return _fork(nbytes, ext, sum(n for _, n in ext), nbytes)

        vh += fork(self.alloc_ext, self.alloc_blocks * self.bs)
        vh += fork(self.ext_ext, len(self.ext.buf))
        vh += fork(self.cat_ext, len(self.cat.buf))
        vh += fork(self.att_ext, len(self.att.buf))
        vh += _fork(0, [], 0)
        assert len(vh) == 512
        return vh

    def _bitmap(self):
        bits = bytearray(self.alloc_blocks * self.bs)
        used = self.used
        for i in range(0, self.total_blocks, 8):
            b = 0
            for j, u in enumerate(used[i:i + 8]):
                if u:
                    b |= 0x80 >> j
            bits[i // 8] = b
        return bytes(bits)

    def _put(self, f, ext, blob):
        pos = 0
        for s, n in ext:
            chunk = blob[pos:pos + n * self.bs]
            if chunk:
                f.seek(s * self.bs)
                f.write(chunk)
            pos += n * self.bs
        if pos < len(blob):
            raise ValueError("fork longer than its extents")

    def write(self, path):
        self.build()
        with open(path, "wb") as f:
            f.truncate(self.size)
            for e in self.entries + self.ghosts:
                if e.kind == "folder":
                    continue
                if e.fixed_data:
                    self._put(f, [e.fixed_data], e.data)
                else:
                    self._put(f, e.data_ext, e.data)
                self._put(f, e.rsrc_ext, e.rsrc)
            self._put(f, self.alloc_ext, self._bitmap())
            self._put(f, self.ext_ext, self.ext.buf)
            self._put(f, self.cat_ext, self.cat.buf)
            self._put(f, self.att_ext, self.att.buf)
            vh = self.volume_header()
            f.seek(1024)
            f.write(vh)
            f.seek(self.size - 1024)
            f.write(vh)

    def freed_catalog_nodes(self):
        return sorted(set(n for n in self.freed_nodes if n < self.cat.total))

    def manifest(self, image_path, image_name):
        """One dict per catalog file or folder record ever made."""
        with open(image_path, "rb") as f:
            img = f.read()
        freed = [bytes(self.cat.buf[n * self.cat_ns:(n + 1) * self.cat_ns]) for n in self.freed_catalog_nodes()]
        rows = []
        for e in self.entries + self.ghosts:
            in_freed = 0
            if e.deleted:
                rec = e.removed
                in_freed = int(any(rec in node for node in freed))
            src = e.inode if e.kind == "hardlink" else e
            content = src.content
            intact = "-"
            nextents = "-"
            if e.kind != "folder":
                ext = [src.fixed_data] if src.fixed_data else (src.data_ext if src.data else src.rsrc_ext)
                blob = src.data if src.data else src.rsrc
                got = b"".join(img[s * self.bs:(s + n) * self.bs] for s, n in ext)[:len(blob)]
                intact = int(got == blob)
                nextents = 1 if src.fixed_data else len(src.data_ext)
            kind = "file" if e.kind == "inode" else e.kind
            rows.append({
                "image": image_name, "path": e.path, "kind": kind, "deleted": int(e.deleted),
                "in_freed_node": in_freed, "cnid": e.cnid, "parent": e.parent.cnid if e.parent else 1,
                "size": len(content) if e.kind != "folder" else 0,
                "sha256": hashlib.sha256(content).hexdigest() if e.kind != "folder" else "-",
                "data_intact": intact, "mode": "%o" % src.mode, "uid": src.uid, "gid": src.gid,
                "create": src.times[0], "modify": src.times[1], "attribute_modify": src.times[2],
                "access": src.times[3], "extents": nextents,
                "compression": e.compression,
                "note": e.note or "-"})
        rows.sort(key=lambda r: (r["path"], r["deleted"]))
        return rows


MANIFEST_COLUMNS = ["image", "path", "kind", "deleted", "in_freed_node", "cnid", "parent", "size", "sha256",
                    "data_intact", "mode", "uid", "gid", "create", "modify", "attribute_modify", "access",
                    "extents", "compression", "note"]


def journal_checksum(header44):
    """TN1150's checksum of the journal header (with its checksum field zero)."""
    c = 0
    for b in header44:
        c = ((c << 8) ^ (c + b)) & 0xFFFFFFFF
    return ~c & 0xFFFFFFFF


# ================================================================ checker
# An independent reader: of the writer's code it uses only the name handling
# (decomposition, case folding) and the key layout of cat_key().

class CheckError(Exception):
    pass


def _need(cond, msg):
    if not cond:
        raise CheckError(msg)


def find_volume(f, size):
    """(offset, length) of the HFS+ volume on a raw disk or a bare volume."""
    f.seek(0)
    s0 = f.read(512)
    f.seek(1024)
    sig = f.read(2)
    if sig in (b"H+", b"HX"):
        return 0, size
    _need(len(s0) == 512 and s0[510:512] == b"\x55\xaa", "no HFS+ signature and no partition table")
    parts = [struct.unpack_from("<BxxxBxxxII", s0, 446 + 16 * i) for i in range(4)]
    if any(p[1] == 0xEE for p in parts):
        f.seek(512)
        gpt = f.read(512)
        _need(gpt[:8] == b"EFI PART", "protective MBR without a GPT header")
        entries_lba, count, esize = struct.unpack_from("<QII", gpt, 72)
        _need(0 < count <= 1024 and 128 <= esize <= 4096, "GPT entry count or size out of range")
        f.seek(entries_lba * 512)
        table = f.read(count * esize)
        hfs = bytes.fromhex("005346480000aa11aa1100306543ecac")
        for i in range(count):
            ent = table[i * esize:(i + 1) * esize]
            if ent[:16] == hfs:
                first, last = struct.unpack_from("<QQ", ent, 32)
                _need(first <= last and (last + 1) * 512 <= size, "GPT partition outside the disk")
                return first * 512, (last - first + 1) * 512
        raise CheckError("no Apple HFS+ partition in the GPT")
    for _, ptype, start, count in parts:
        if ptype == 0xAF:
            _need(count and (start + count) * 512 <= size, "MBR partition outside the disk")
            return start * 512, count * 512
    raise CheckError("no partition of type 0xAF")


class Reader:
    def __init__(self, path):
        self.f = open(path, "rb")
        self.f.seek(0, 2)
        disk = self.f.tell()
        self.voff, self.vlen = find_volume(self.f, disk)
        self.problems = []
        vh = self.raw(1024, 512)
        (self.sig, self.version, self.attributes, self.last_mounted, self.jib, self.create, self.modify,
         self.backup, self.checked, self.file_count, self.folder_count, self.bs, self.total_blocks,
         self.free_blocks, self.next_alloc, _, _, self.next_cnid, self.write_count,
         self.encodings) = struct.unpack_from(">2sHI4sIIIIIIIIIIIIIIIQ", vh, 0)
        _need(self.sig in (b"H+", b"HX"), "bad signature %r" % self.sig)
        _need((self.sig, self.version) in ((b"H+", 4), (b"HX", 5)), "signature and version disagree")
        _need(self.bs >= 512 and self.bs & (self.bs - 1) == 0, "block size %d" % self.bs)
        _need(self.total_blocks * self.bs <= self.vlen, "volume larger than its partition")
        alt = self.raw(self.total_blocks * self.bs - 1024, 512)
        _need(alt == vh, "the alternate volume header differs from the primary")
        self.forks = {}
        for i, (name, fid) in enumerate((("allocation", 6), ("extents", 3), ("catalog", 4),
                                         ("attributes", 8), ("startup", 7))):
            self.forks[fid] = self.fork(vh, 112 + 80 * i)
        self.ext_records = {}
        self.extents_tree = self.tree(3, "extents")
        for key, data in self.extents_tree["records"]:
            _need(len(key) == 12 and len(data) == 64, "extents record of odd size")
            fork, fid, start = struct.unpack_from(">BxII", key, 2)
            self.ext_records[(fid, fork, start)] = [struct.unpack_from(">II", data, 8 * i) for i in range(8)]

    def raw(self, off, n):
        _need(0 <= off and off + n <= self.vlen, "read past the volume end")
        self.f.seek(self.voff + off)
        b = self.f.read(n)
        _need(len(b) == n, "short read")
        return b

    @staticmethod
    def fork(buf, off):
        logical, clump, total = struct.unpack_from(">QII", buf, off)
        ext = [struct.unpack_from(">II", buf, off + 16 + 8 * i) for i in range(8)]
        return logical, total, ext

    def extents_of(self, fid, fork_type, fork):
        logical, total, first = fork
        ext = [(s, n) for s, n in first if n]
        got = sum(n for _, n in ext)
        if got < total:
            _need(all(n for _, n in first), "a fork with a gap in its first extents")
        while got < total:
            more = self.ext_records.get((fid, fork_type, got))
            _need(more is not None, "no overflow extents record for file %d fork %d at block %d" % (fid, fork_type, got))
            part = [(s, n) for s, n in more if n]
            _need(part, "empty overflow record")
            ext += part
            got += sum(n for _, n in part)
        _need(got == total, "file %d fork %d: extents give %d blocks, the fork says %d" % (fid, fork_type, got, total))
        _need(logical <= total * self.bs, "file %d fork %d: size past its blocks" % (fid, fork_type))
        for s, n in ext:
            _need(s + n <= self.total_blocks, "extent past the volume end")
        return ext

    def read_fork(self, fid, fork_type, fork):
        ext = self.extents_of(fid, fork_type, fork)
        out = b"".join(self.raw(s * self.bs, n * self.bs) for s, n in ext)
        return out[:fork[0]], ext

    def tree(self, fid, what):
        fork = self.forks[fid]
        buf, ext = self.read_fork(fid, 0, fork) if fork[1] else (b"", [])
        _need(len(buf) >= 512, "%s file too small" % what)
        ns = struct.unpack_from(">H", buf, 14 + 18)[0]
        _need(ns >= 512 and ns & (ns - 1) == 0 and len(buf) % ns == 0, "%s node size %d" % (what, ns))
        nodes = [buf[i:i + ns] for i in range(0, len(buf), ns)]
        (depth, root, leaf_recs, first_leaf, last_leaf, _, max_key, total, free, _, _, btype, cmp_type,
         attrs) = struct.unpack_from(">HIIIIHHIIHIBBI", nodes[0], 14)
        _need(total == len(nodes), "%s: totalNodes %d, the file holds %d" % (what, total, len(nodes)))

        def desc(n):
            _need(0 <= n < total, "%s: node %d out of range" % (what, n))
            return struct.unpack_from(">IIbBH", nodes[n], 0)

        def recs(n):
            node = nodes[n]
            cnt = desc(n)[4]
            _need(2 * (cnt + 1) + 14 <= ns, "%s node %d: too many records" % (what, n))
            offs = [struct.unpack_from(">H", node, ns - 2 * (j + 1))[0] for j in range(cnt + 1)]
            _need(offs == sorted(offs) and offs[0] == 14 and offs[-1] <= ns - 2 * (cnt + 1),
                  "%s node %d: bad offsets" % (what, n))
            out = []
            for j in range(cnt):
                r = node[offs[j]:offs[j + 1]]
                _need(len(r) >= 2, "short record")
                klen = struct.unpack_from(">H", r, 0)[0]
                _need(2 + klen <= len(r) and klen <= max_key, "%s node %d: key length %d" % (what, n, klen))
                out.append((r[:2 + klen], r[2 + klen:]))
            return out

        # node bitmap
        def bit(n):
            hdr_bits = (ns - 256) * 8
            if n < hdr_bits:
                return nodes[0][HDR_MAP_OFF + n // 8] >> (7 - n % 8) & 1
            n -= hdr_bits
            m = desc(0)[0]
            per = (ns - 20) * 8
            while n >= per:
                m = desc(m)[0]
                n -= per
            return nodes[m][14 + n // 8] >> (7 - n % 8) & 1

        reached = {0}
        m = desc(0)[0]
        while m:
            _need(m not in reached and desc(m)[2] == MAP, "%s: bad map node chain" % what)
            reached.add(m)
            m = desc(m)[0]
        records, leaves = [], []
        if what == "catalog":
            self.binary = self.sig == b"HX" and cmp_type == 0xBC
        if root:
            _need(depth >= 1, "%s: root without depth" % what)
            level = [root]
            h = depth
            while level:
                nxt = []
                for n in level:
                    _need(n not in reached, "%s: node %d reached twice" % (what, n))
                    reached.add(n)
                    fl, bl, kind, height, cnt = desc(n)
                    _need(height == h and cnt > 0, "%s node %d: height %d (want %d), %d records" % (what, n, height, h, cnt))
                    _need(kind == (LEAF if h == 1 else INDEX), "%s node %d: kind %d" % (what, n, kind))
                    rs = recs(n)
                    keys = [self.key_order(what, k) for k, _ in rs]
                    _need(all(a < b for a, b in zip(keys, keys[1:])), "%s node %d: keys out of order" % (what, n))
                    if h == 1:
                        leaves.append(n)
                        records += rs
                    else:
                        for k, d in rs:
                            _need(len(d) == 4, "index record")
                            child = struct.unpack(">I", d)[0]
                            ck = recs(child)[0][0] if desc(child)[4] else None
                            _need(ck is not None and self.key_order(what, ck) == self.key_order(what, k),
                                  "%s: index key of node %d is not its first key" % (what, child))
                            nxt.append(child)
                level = nxt
                h -= 1
            _need(h == 0, "%s: depth" % what)
            # the leaf chain
            chain, n, prev = [], first_leaf, 0
            while n:
                _need(len(chain) <= total, "%s: leaf chain loops" % what)
                fl, bl, kind, _, _ = desc(n)
                _need(bl == prev, "%s leaf %d: bLink %d, want %d" % (what, n, bl, prev))
                chain.append(n)
                prev, n = n, fl
            _need(chain == leaves, "%s: leaf chain differs from the leaves under the root" % what)
            _need(last_leaf == leaves[-1], "%s: lastLeafNode" % what)
            allkeys = [self.key_order(what, k) for k, _ in records]
            _need(all(a < b for a, b in zip(allkeys, allkeys[1:])), "%s: leaf keys out of order" % what)
        else:
            _need(depth == 0 and first_leaf == 0 and last_leaf == 0, "%s: empty tree with leaves" % what)
        _need(leaf_recs == len(records), "%s: leafRecords %d, found %d" % (what, leaf_recs, len(records)))
        marked = {n for n in range(total) if bit(n)}
        _need(marked == reached, "%s: node bitmap marks %s, reached %s" % (
            what, sorted(marked ^ reached)[:10], "(difference)"))
        _need(free == total - len(marked), "%s: freeNodes %d, want %d" % (what, free, total - len(marked)))
        return {"records": records, "nodes": nodes, "ns": ns, "free": sorted(set(range(total)) - marked),
                "depth": depth, "ext": ext, "cmp_type": cmp_type, "max_key": max_key, "attrs": attrs}

    def key_order(self, what, key):
        if what == "extents":
            fork, fid, start = struct.unpack_from(">BxII", key, 2)
            return fid, fork, start
        if what == "attributes":
            _need(len(key) >= 14, "short attributes key")
            fid, start, n = struct.unpack_from(">IIH", key, 4)
            _need(14 + 2 * n == len(key), "attributes key length")
            return fid, struct.unpack_from(">%dH" % n, key, 14), start
        _need(len(key) >= 8, "short catalog key")
        parent, n = struct.unpack_from(">IH", key, 2)
        _need(n <= 255 and 8 + 2 * n == len(key), "catalog key length")
        return parent, name_order(struct.unpack_from(">%dH" % n, key, 8), self.binary)


def _parse_cat(key, data):
    parent, n = struct.unpack_from(">IH", key, 2)
    name = struct.unpack_from(">%dH" % n, key, 8)
    rtype = struct.unpack_from(">h", data, 0)[0]
    r = {"parent": parent, "units": name, "type": rtype}
    if rtype in (FOLDER_REC, FILE_REC):
        _need(len(data) == (88 if rtype == FOLDER_REC else 248), "catalog record of odd size")
        _, flags, valence, cnid, c, m, a, acc, b = struct.unpack_from(">hHII5I", data, 0)
        uid, gid, adm, own, mode, special = struct.unpack_from(">IIBBHI", data, 32)
        r.update(flags=flags, valence=valence, cnid=cnid, times=(c, m, a, acc), uid=uid, gid=gid,
                 owner_flags=own, mode=mode, special=special)
        if rtype == FILE_REC:
            r["ftype"], r["fcreator"], r["finder_flags"] = struct.unpack_from(">4s4sH", data, 48)
            r["data"] = Reader.fork(data, 88)
            r["rsrc"] = Reader.fork(data, 168)
    elif rtype in (FOLDER_THREAD, FILE_THREAD):
        _need(len(key) == 8, "thread key with a name")
        _, _, tparent, tn = struct.unpack_from(">hhIH", data, 0)
        _need(10 + 2 * tn == len(data), "thread record length")
        r.update(cnid=parent, tparent=tparent, tunits=struct.unpack_from(">%dH" % tn, data, 10))
    else:
        raise CheckError("catalog record type %d" % rtype)
    return r


def check(image, manifest=None, image_name=None):
    """Checks IMAGE and the MANIFEST rows of IMAGE_NAME; gives a summary."""
    rd = Reader(image)
    bs = rd.bs
    out = {}
    # the journal
    journaled = bool(rd.attributes & (1 << 13))
    _need(rd.attributes & (1 << 8), "the volume was not unmounted cleanly")
    if journaled:
        _need(rd.last_mounted == b"HFSJ", "journaled but lastMountedVersion %r" % rd.last_mounted)
        jib = rd.raw(rd.jib * bs, 52)
        flags, = struct.unpack_from(">I", jib, 0)
        joff, jsize = struct.unpack_from(">QQ", jib, 36)
        _need(flags & 1 and joff + jsize <= rd.total_blocks * bs and jsize >= 512, "journal info block")
        jh = rd.raw(joff, 44)
        end = "<" if struct.unpack_from("<I", jh, 4)[0] == 0x12345678 else ">"
        magic, _, start, jend, size, _, csum, _ = struct.unpack(end + "IIQQQIII", jh)
        _need(magic == 0x4A4E4C78 and size == jsize, "journal header")
        _need(start == jend, "the journal is not empty")
        _need(journal_checksum(jh[:36] + b"\0\0\0\0" + jh[40:]) == csum, "journal header checksum")
        out["journal"] = "%d bytes at %d, empty" % (jsize, joff)
    cat = rd.tree(4, "catalog")
    att = rd.tree(8, "attributes") if rd.forks[8][1] else {"records": [], "free": []}
    if rd.sig == b"HX":
        _need(cat["cmp_type"] in (0xBC, 0xCF), "HFSX catalog keyCompareType %#x" % cat["cmp_type"])
    recs = [_parse_cat(k, d) for k, d in cat["records"]]
    by_cnid, threads, children = {}, {}, {}
    for r in recs:
        if r["type"] in (FOLDER_REC, FILE_REC):
            _need(r["cnid"] not in by_cnid, "CNID %d twice" % r["cnid"])
            by_cnid[r["cnid"]] = r
            children.setdefault(r["parent"], []).append(r)
        else:
            threads[r["cnid"]] = r
    _need(set(threads) == set(by_cnid), "thread records and file/folder records differ: %s" % sorted(
        set(threads) ^ set(by_cnid))[:10])
    for cnid, r in by_cnid.items():
        t = threads[cnid]
        _need(t["tparent"] == r["parent"] and t["tunits"] == r["units"], "thread of %d disagrees" % cnid)
        _need((t["type"] == FOLDER_THREAD) == (r["type"] == FOLDER_REC), "thread type of %d" % cnid)
        if r["type"] == FOLDER_REC:
            _need(r["valence"] == len(children.get(cnid, [])), "valence of %d: %d, has %d" % (
                cnid, r["valence"], len(children.get(cnid, []))))
        else:
            _need(r["flags"] & THREAD_EXISTS, "file %d without kHFSThreadExistsBit" % cnid)
        _need(r["parent"] == 1 or r["parent"] in by_cnid, "orphan %d" % cnid)
        _need(cnid < rd.next_cnid, "CNID %d not below nextCatalogID" % cnid)
    _need(2 in by_cnid and by_cnid[2]["parent"] == 1, "no root folder")
    nfiles = sum(1 for r in by_cnid.values() if r["type"] == FILE_REC)
    nfolders = sum(1 for r in by_cnid.values() if r["type"] == FOLDER_REC) - 1
    _need((rd.file_count, rd.folder_count) == (nfiles, nfolders), "fileCount/folderCount %d/%d, found %d/%d" % (
        rd.file_count, rd.folder_count, nfiles, nfolders))
    # attributes
    attrs = {}
    for k, d in att["records"]:
        fid, _, n = struct.unpack_from(">IIH", k, 4)
        name = bytes(k[14:14 + 2 * n]).decode("utf-16-be")
        rtype, = struct.unpack_from(">I", d, 0)
        _need(rtype == 0x10, "attribute record type %#x" % rtype)
        size, = struct.unpack_from(">I", d, 12)
        _need(16 + size <= len(d), "attribute size past its record")
        attrs[(fid, name)] = d[16:16 + size]
    # blocks: every fork claims its blocks once, the bitmap marks exactly those
    claim = bytearray(rd.total_blocks)

    def take(ext, who):
        for s, n in ext:
            for b in range(s, s + n):
                _need(not claim[b], "block %d claimed twice (%s)" % (b, who))
                claim[b] = 1
    take([(0, -(-1536 // bs))], "reserved")
    tail = (rd.total_blocks * bs - 1024) // bs
    take([(tail, rd.total_blocks - tail)], "reserved end")
    for fid in (6, 3, 4, 8, 7):
        take(rd.extents_of(fid, 0, rd.forks[fid]), "file %d" % fid)
    contents = {}
    for cnid, r in by_cnid.items():
        if r["type"] == FILE_REC:
            data, dext = rd.read_fork(cnid, 0, r["data"])
            rsrc, rext = rd.read_fork(cnid, 0xFF, r["rsrc"])
            take(dext, "file %d" % cnid)
            take(rext, "file %d rsrc" % cnid)
            contents[cnid] = (data, rsrc, dext)
    bitmap, _ = rd.read_fork(6, 0, rd.forks[6])
    _need(len(bitmap) * 8 >= rd.total_blocks, "allocation file too small")
    marked = bytearray(bitmap[b // 8] >> (7 - b % 8) & 1 for b in range(rd.total_blocks))
    diff = [b for b in range(rd.total_blocks) if marked[b] != claim[b]]
    _need(not diff, "allocation bitmap and forks differ at blocks %s" % diff[:10])
    _need(all(bitmap[b // 8] >> (7 - b % 8) & 1 == 0 for b in range(rd.total_blocks, len(bitmap) * 8)),
          "bits set past the last block")
    _need(rd.free_blocks == rd.total_blocks - sum(claim), "freeBlocks %d, want %d" % (
        rd.free_blocks, rd.total_blocks - sum(claim)))
    if journaled:
        root_files = {bytes(struct.pack(">%dH" % len(r["units"]), *r["units"])).decode("utf-16-be"): r
                      for r in children.get(2, [])}
        for nm, want in ((".journal", joff), (".journal_info_block", rd.jib * bs)):
            _need(nm in root_files, "no %s in the root" % nm)
            _need(contents[root_files[nm]["cnid"]][2][0][0] * bs == want, "%s is not where the journal is" % nm)

    def content_of(r):
        cnid = r["cnid"]
        data, rsrc, _ = contents[cnid]
        if not r["owner_flags"] & UF_COMPRESSED:
            return data, "-"
        _need(r["data"][0] == 0, "compressed file %d with a data fork" % cnid)
        a = attrs.get((cnid, DECMPFS))
        _need(a is not None and len(a) >= 16, "compressed file %d without its decmpfs attribute" % cnid)
        magic, ctype, usize = struct.unpack_from("<4sIQ", a, 0)
        _need(magic == b"fpmc", "decmpfs magic")
        if ctype == 1:
            return a[16:16 + usize], "uncompressed-inline"
        if ctype == 3:
            if a[16] & 0x0F == 0x0F:
                return a[17:17 + usize], "raw-inline"
            return zlib.decompress(a[16:]), "zlib-inline"
        if ctype == 4:
            _need(len(rsrc) >= 0x104, "short resource fork")
            hoff, = struct.unpack_from(">I", rsrc, 0)
            tbl = hoff + 4
            n, = struct.unpack_from("<I", rsrc, tbl)
            _need(n == -(-usize // CHUNK), "chunk count %d for %d bytes" % (n, usize))
            outb = b""
            for i in range(n):
                o, sz = struct.unpack_from("<II", rsrc, tbl + 4 + 8 * i)
                c = rsrc[tbl + o:tbl + o + sz]
                _need(len(c) == sz and sz, "chunk past the resource fork")
                outb += c[1:] if c[0] == 0xFF else zlib.decompress(c)
            return outb, "zlib-rsrc"
        if ctype == 8:
            n = -(-usize // CHUNK)
            offs = struct.unpack_from("<%dI" % (n + 1), rsrc, 0)
            _need(offs[0] == 4 * (n + 1) and offs[-1] == len(rsrc), "LZVN chunk table")
            chunks = [rsrc[a_:b_] for a_, b_ in zip(offs, offs[1:])]
            if all(c[:1] == b"\x06" for c in chunks):
                return b"".join(c[1:] for c in chunks), "lzvn"
            return None, "lzvn"
        raise CheckError("decmpfs type %d" % ctype)

    out.update(volume="%s v%d, %d blocks of %d, %d free" % (rd.sig.decode(), rd.version, rd.total_blocks, bs,
                                                          rd.free_blocks),
               catalog="depth %d, %d leaf records, %d nodes of %d, %d free, %d extents" % (
                   cat["depth"], len(cat["records"]), len(cat["nodes"]), cat["ns"], len(cat["free"]),
                   len(cat["ext"])),
               files="%d files, %d folders" % (nfiles, nfolders))
    if not manifest:
        return out
    rows = [dict(zip(MANIFEST_COLUMNS, line.rstrip("\n").split("\t"))) for line in open(manifest, encoding="utf-8")]
    rows = [r for r in rows if r["image"] == image_name]
    _need(rows, "no manifest rows for %s" % image_name)
    # live records reached by path
    binary = rd.binary
    name_index = {(r["parent"], name_order(r["units"], binary)): r for r in by_cnid.values()}

    def resolve(path):
        r = by_cnid[2]
        for part in [p for p in path.split("/") if p]:
            nm = unicodedata.normalize("NFC", part.replace("\\0", "\0"))
            r = name_index.get((r["cnid"], name_order(utf16(decompose(nm)), binary)))
            if r is None:
                return None
        return r
    freed_nodes = [cat["nodes"][n] for n in cat["free"]]
    seen_live = set()
    nd = nf = 0
    for row in rows:
        cnid, parent = int(row["cnid"]), int(row["parent"])
        where = "%s %s" % (image_name, row["path"])
        if row["deleted"] == "0":
            r = resolve(row["path"])
            _need(r is not None, "%s: not reachable" % where)
            _need((r["cnid"], r["parent"]) == (cnid, parent), "%s: cnid/parent" % where)
            seen_live.add(cnid)
            kind = "folder" if r["type"] == FOLDER_REC else "file"
            if kind == "file":
                if r["ftype"] == b"slnk" and r["fcreator"] == b"rhap":
                    kind = "symlink"
                    _need(r["mode"] & 0o170000 == 0o120000, "%s: symlink mode" % where)
                elif r["ftype"] == b"hlnk" and r["fcreator"] == b"hfs+":
                    kind = "hardlink"
            _need(kind == row["kind"], "%s: kind %s" % (where, kind))
            src = r
            if kind == "hardlink":
                _need(r["data"][0] == 0 and r["flags"] & HAS_LINK_CHAIN, "%s: link file" % where)
                privs = [x for x in children.get(2, []) if x["units"] == utf16(PRIVATE_FOLDER)]
                _need(privs, "no private data folder")
                src = name_index.get((privs[0]["cnid"], name_order(utf16("iNode%d" % r["special"]), binary)))
                _need(src is not None, "%s: no iNode%d" % (where, r["special"]))
                _need(src["special"] >= 1, "%s: inode link count" % where)
                fl = attrs.get((src["cnid"], FIRST_LINK))
                _need(fl is not None and int(fl.rstrip(b"\0")) in by_cnid, "%s: first link attribute" % where)
            _need("%o" % src["mode"] == row["mode"] and (src["uid"], src["gid"]) == (int(row["uid"]), int(row["gid"])),
                  "%s: mode/owner %o %d %d" % (where, src["mode"], src["uid"], src["gid"]))
            times = tuple(t - HFS_EPOCH for t in src["times"])
            _need(times == tuple(int(row[c]) for c in ("create", "modify", "attribute_modify", "access")),
                  "%s: times %s" % (where, times))
            if kind != "folder":
                content, comp = content_of(src)
                _need(comp == row["compression"], "%s: compression %s" % (where, comp))
                _need(len(contents[src["cnid"]][2]) == int(row["extents"]), "%s: %d extents" % (
                    where, len(contents[src["cnid"]][2])))
                if content is not None:
                    _need(len(content) == int(row["size"]) and hashlib.sha256(content).hexdigest() == row["sha256"],
                          "%s: content differs" % where)
                else:
                    _need(row["compression"] == "lzvn", "%s: unreadable content" % where)
                _need(row["data_intact"] == "1", "%s: live data not intact in the manifest" % where)
            nf += 1
        else:
            nd += 1
            r = by_cnid.get(cnid)
            units = utf16(decompose(row["path"].rsplit("/", 1)[1].replace("\\0", "\0")))
            _need(r is None or (r["parent"], r["units"]) != (parent, units), "%s: deleted but live" % where)
            key = cat_key(parent, units)
            found = None
            for node in freed_nodes:
                i = node.find(key)
                while i >= 0:
                    if i % 2 == 0 and i + len(key) + 16 <= len(node):
                        rtype, = struct.unpack_from(">h", node, i + len(key))
                        if rtype in (FOLDER_REC, FILE_REC):
                            rec = _parse_cat(key, node[i + len(key):i + len(key) + (88 if rtype == 1 else 248)])
                            if rec["cnid"] == cnid:
                                found = rec
                                break
                    i = node.find(key, i + 1)
                if found:
                    break
            _need(bool(found) == (row["in_freed_node"] == "1"), "%s: in a freed node: %s, manifest %s" % (
                where, bool(found), row["in_freed_node"]))
            if found and found["type"] == FILE_REC and row["data_intact"] == "1" and row["compression"] == "-":
                # the overflow records of a deleted file are gone: only its first eight extents are known
                ext = [(s, n) for s, n in found["data"][2] if n]
                if sum(n for _, n in ext) == found["data"][1]:
                    _need(all(s + n <= rd.total_blocks for s, n in ext), "%s: extent past the end" % where)
                    data = b"".join(rd.raw(s * bs, n * bs) for s, n in ext)[:found["data"][0]]
                    _need(hashlib.sha256(data).hexdigest() == row["sha256"], "%s: deleted data differs" % where)
                    if r is None:
                        _need(all(not claim[b] for s, n in ext for b in range(s, s + n)),
                              "%s: deleted file's blocks still allocated" % where)
    live_cnids = set(by_cnid)
    _need(live_cnids <= seen_live, "live records missing from the manifest: %s" % sorted(live_cnids - seen_live)[:10])
    out["manifest"] = "%d live rows, %d deleted rows checked" % (nf, nd)
    return out


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Checks an HFS+/HFSX image written by this module.")
    ap.add_argument("--check", required=True, metavar="IMAGE")
    ap.add_argument("--manifest")
    ap.add_argument("--image")
    a = ap.parse_args(argv)
    try:
        res = check(a.check, a.manifest, a.image)
    except (CheckError, zlib.error, struct.error, ValueError, KeyError, IndexError) as e:
        print("%s: FAILED: %s" % (a.check, e), file=sys.stderr)
        return 1
    for k, v in res.items():
        print("%s: %s: %s" % (a.check, k, v))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
