#!/usr/bin/env python3
"""Raw volumes of seeded noise with real files planted at chosen offsets.

Used by scripts/make-carve-fixtures (the carving fixture) and by
bench/carve-vs-photorec.sh (a large volume of planted files).

The files are real: PNG written here with zlib, PDF written by hand with a
correct cross-reference table, ZIP written by Python's zipfile (no archive
comment), WAV by Python's wave module, and JPEG encoded by cjpeg (package
libjpeg-turbo-progs) from a generated PPM: baseline JFIF, no EXIF, unless a
variant asks for more.

The noise never starts a file by accident: every sector of noise is drawn
again while one of the start signatures of the default settings
(src/raw/signatures.tsv) matches at its place in the sector. Files start on
sector boundaries (512 bytes).

The manifest has one line per planted file, tab-separated, after a '#'
header line:
  offset   byte offset of the file in the volume
  length   bytes that belong to the file
  type     its extension (jpg, png, pdf, zip, wav)
  sha256   of those bytes
  note     '-' for a whole file; 'truncated' for the head of a file that is
           cut where the next file of its kind starts (length and digest are
           then those of the bytes from its start to that next start, noise
           included: what a carver that ends it there gives back); else the
           variant it was made as (progressive, exif-thumbnail, eol-after-eof,
           updated, ...)

As a program it makes a volume of SIZE bytes with COUNT files of the given
types at random sector offsets, with stretches of noise between them (some
files right after the one before):
  plant_files.py OUT.img MANIFEST --size 1G --count 520 --seed 7 \\
      --types jpg,png,pdf,zip [--variants]
--variants mixes in the forms real files often have (progressive JPEGs,
JPEGs with an EXIF thumbnail, PDFs with an end of line after %%EOF or an
incremental update, ZIPs of many members); without it every file is of the
plain form.
"""
import argparse
import hashlib
import io
import os
import random
import struct
import subprocess
import sys
import wave
import zipfile
import zlib

SECTOR = 512
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SIGNATURES = os.path.join(HERE, "..", "src", "raw", "signatures.tsv")
WILDCARD = 0x2A  # matches any byte in a start signature


def start_signatures(path=DEFAULT_SIGNATURES):
    """(offset in the sector, bytes) of every start signature of two bytes
    or more in the settings source; the engine never matches one byte."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            pattern = bytes(int(v, 16) for v in fields[1].split(","))
            if len(pattern) >= 2:
                out.append((int(fields[2]), pattern))
    return out


def _matches(buf, at, pattern):
    if at + len(pattern) > len(buf):
        return False
    return all(p == WILDCARD or p == buf[at + k] for k, p in enumerate(pattern))


def sectors_starting_a_file(buf, signatures):
    """Indexes of the sectors of buf where a start signature matches."""
    hits = set()
    for offset, pattern in signatures:
        # One column of bytes per sector at the signature's first fixed byte,
        # searched in C; each candidate is then checked whole.
        j = next(k for k, p in enumerate(pattern) if p != WILDCARD)
        column = bytes(buf[offset + j::SECTOR])
        i = column.find(pattern[j])
        while i >= 0:
            if _matches(buf, i * SECTOR + offset, pattern):
                hits.add(i)
            i = column.find(pattern[j], i + 1)
    return sorted(hits)


def clean_random(rng, size, signatures):
    """size bytes (a multiple of the sector) of random data, each sector
    drawn again while it would start a file."""
    buf = bytearray()
    while len(buf) < size:  # in pieces: one call for a GiB is slower
        buf += rng.randbytes(min(size - len(buf), 1 << 20))
    while True:
        bad = sectors_starting_a_file(buf, signatures)
        if not bad:
            return buf
        for i in bad:
            buf[i * SECTOR:(i + 1) * SECTOR] = rng.randbytes(SECTOR)


def noise(rng, size, signatures, pool=None):
    """size bytes of noise. With pool (bytes, a multiple of the sector) the
    noise is copied in runs of whole sectors from a pool of random bytes, so
    that xz packs it small; else every byte is drawn."""
    whole = (size + SECTOR - 1) // SECTOR * SECTOR
    if not pool:
        return clean_random(rng, whole, signatures)[:size]
    src = clean_random(rng, pool, signatures)
    out = bytearray()
    while len(out) < size:
        at = rng.randrange(pool // SECTOR) * SECTOR
        run = rng.randint(8, 64) * SECTOR
        piece = (src[at:] + src[:at])[:run]
        out += piece
    return out[:size]


# ---------------------------------------------------------------- the files

def ppm(rng, width, height):
    """A picture with smooth gradients and a few rectangles of grain, so that
    the encoder has real work and the sizes vary."""
    row = bytearray()
    phase = rng.randrange(256)
    for x in range(width):
        row += bytes(((x * 255 // max(width - 1, 1)) & 255, (x * 3 + phase) & 255, (255 - x) & 255))
    row = bytes(row)
    rows = []
    for y in range(height):
        shift = (y * 255 // max(height - 1, 1)) & 255
        table = bytes((v + shift) & 255 for v in range(256))
        rows.append(bytearray(row.translate(table)))
    for _ in range(rng.randint(1, 4)):
        w = rng.randint(width // 8, width // 3)
        h = rng.randint(height // 8, height // 3)
        x0, y0 = rng.randrange(width - w), rng.randrange(height - h)
        for y in range(y0, y0 + h):
            rows[y][3 * x0:3 * (x0 + w)] = rng.randbytes(3 * w)
    return b"P6\n%d %d\n255\n" % (width, height) + b"".join(bytes(r) for r in rows)


def make_jpeg(rng, width, height, quality=75, progressive=False):
    """A JPEG encoded by cjpeg: baseline JFIF, standard tables, no EXIF."""
    args = ["cjpeg", "-quality", str(quality)]
    if progressive:
        args.append("-progressive")
    done = subprocess.run(args, input=ppm(rng, width, height), capture_output=True, check=True)
    data = done.stdout
    assert data[:3] == b"\xff\xd8\xff" and data[-2:] == b"\xff\xd9", "cjpeg wrote no JPEG"
    return data


def with_exif_thumbnail(rng, jpeg):
    """The JPEG with an EXIF APP1 segment after its SOI that holds a small
    JPEG thumbnail (IFD1: Compression 6, JPEGInterchangeFormat and its
    length), as cameras write them."""
    thumb = make_jpeg(rng, 160, 120, 70)
    # TIFF header, IFD0 with one entry (Orientation), IFD1 with three.
    ifd0_at = 8
    ifd1_at = ifd0_at + 2 + 12 + 4
    thumb_at = ifd1_at + 2 + 3 * 12 + 4
    tiff = b"II*\x00" + struct.pack("<I", ifd0_at)
    tiff += struct.pack("<H", 1) + struct.pack("<HHIHH", 0x0112, 3, 1, 1, 0) + struct.pack("<I", ifd1_at)
    tiff += struct.pack("<H", 3)
    tiff += struct.pack("<HHIHH", 0x0103, 3, 1, 6, 0)
    tiff += struct.pack("<HHII", 0x0201, 4, 1, thumb_at)
    tiff += struct.pack("<HHII", 0x0202, 4, 1, len(thumb))
    tiff += struct.pack("<I", 0)
    body = b"Exif\x00\x00" + tiff + thumb
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def make_png(rng, width, height):
    """An RGB PNG of the same kind of picture, one IDAT."""
    raw = ppm(rng, width, height)
    pixels = raw[raw.index(b"255\n") + 4:]
    stride = 3 * width
    scan = b"".join(b"\x00" + pixels[y * stride:(y + 1) * stride] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + _png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + _png_chunk(b"IDAT", zlib.compress(scan, 9))
            + _png_chunk(b"IEND", b""))


WORDS = ("recovery sector volume image quarterly report notes draft archive table "
         "figure summary budget north south ledger invoice meeting minutes").split()


def _pdf_objects(rng, pages):
    kids = " ".join(f"{3 + 2 * k} 0 R" for k in range(pages))
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode()]
    for k in range(pages):
        lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 10))) for _ in range(rng.randint(5, 40))]
        text = "BT /F1 11 Tf 72 760 Td 14 TL\n" + "".join(f"({ln}) '\n" for ln in lines) + "ET"
        stream = text.encode()
        objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {4 + 2 * k} 0 R "
                    f"/Resources << /Font << /F1 {3 + 2 * pages} 0 R >> >> >>".encode())
        objs.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    objs.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    return objs


def _pdf_body(objs, first, start_at):
    """The objects numbered from first as bytes beginning at byte start_at of
    the file, and their offsets."""
    out, offsets = bytearray(), []
    for n, body in enumerate(objs, first):
        offsets.append(start_at + len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    return bytes(out), offsets


def make_pdf(rng, pages=1, eol=b"", updated=False, pad_to=None):
    """A small valid PDF of text pages. eol follows the last %%EOF; updated
    appends an incremental update (a new Info object, its own xref section
    and a second %%EOF); pad_to pads a comment so that the file is exactly
    that long."""
    head = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    objs = _pdf_objects(rng, pages)

    def build(pad):
        data = bytearray(head + (b"%" + b"p" * (pad - 2) + b"\n" if pad else b""))
        body, offsets = _pdf_body(objs, 1, len(data))
        data += body
        xref = len(data)
        data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
        data += b"".join(b"%010d 00000 n \n" % o for o in offsets)
        data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF" % (len(objs) + 1, xref)
        if updated:
            data += b"\n"
            info = len(data)
            n = len(objs) + 1
            data += b"%d 0 obj\n<< /Producer (plant_files.py) /Title (%s) >>\nendobj\n" % (
                n, rng.choice(WORDS).encode())
            xref2 = len(data)
            data += b"xref\n0 1\n0000000000 65535 f \n%d 1\n%010d 00000 n \n" % (n, info)
            data += b"trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF" % (
                n + 1, n, xref, xref2)
        return bytes(data + eol)

    if pad_to is None:
        return build(0)
    # The padding moves startxref's number, which may gain a digit.
    pad = pad_to - len(build(0))
    for _ in range(3):
        assert pad >= 3, "pad_to too small"
        out = build(pad)
        if len(out) == pad_to:
            return out
        pad -= len(out) - pad_to
    raise AssertionError(f"no padding makes {pad_to} bytes")


def make_zip(rng, members=3, stored_every=0):
    """A ZIP of text and binary members, deflated (every stored_every-th one
    stored), no archive comment."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for k in range(members):
            if k % 2 == 0:
                data = (" ".join(rng.choice(WORDS) for _ in range(rng.randint(50, 3000)))).encode()
            else:
                data = rng.randbytes(rng.randint(100, 20000))
            kind = zipfile.ZIP_STORED if stored_every and k % stored_every == stored_every - 1 else zipfile.ZIP_DEFLATED
            info = zipfile.ZipInfo(f"folder {k // 4}/member {k:03d}.{'txt' if k % 2 == 0 else 'bin'}",
                                   date_time=(2024, 1 + k % 12, 1 + k % 28, 12, 0, 0))
            info.compress_type = kind
            z.writestr(info, data)
    data = buf.getvalue()
    assert data[-22:-18] == b"PK\x05\x06", "not an end record without comment"
    return data


def make_wav(rng, frames, rate=8000):
    """A mono 16-bit WAV; its RIFF size field is what follows the first 8
    bytes."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(rng.randbytes(2 * frames))
    data = buf.getvalue()
    assert struct.unpack_from("<I", data, 4)[0] == len(data) - 8
    return data


def inner_starts(data, signature):
    """Offsets of the sectors inside data (after its first) where its own
    start signature (offset, bytes) matches: a carver that ends a file at the
    next start of its kind cuts the file there."""
    offset, pattern = signature
    return [at for at in range(SECTOR, len(data) - offset - len(pattern) + 1, SECTOR)
            if _matches(data, at + offset, pattern)]


# --------------------------------------------------------------- the volume

class Volume:
    def __init__(self, size, seed, signatures=None, pool=None):
        assert size % SECTOR == 0, "the volume size is a multiple of the sector"
        self.rng = random.Random(seed)
        self.signatures = signatures if signatures is not None else start_signatures()
        self.buf = noise(self.rng, size, self.signatures, pool)
        self.rows = []  # [offset, length, type, sha256 or None, note]
        self.taken = []  # (start, end) of what was planted

    def _put(self, offset, data):
        assert offset % SECTOR == 0, f"{offset} is not on a sector boundary"
        assert 0 <= offset and offset + len(data) <= len(self.buf), f"{offset}+{len(data)} is past the end"
        for a, b in self.taken:
            assert offset >= b or offset + len(data) <= a, f"{offset} overlaps the file at {a}"
        self.buf[offset:offset + len(data)] = data
        self.taken.append((offset, offset + len(data)))

    def plant(self, offset, data, kind, note="-"):
        """Plants a whole file; returns the first sector boundary after it."""
        self._put(offset, data)
        self.rows.append([offset, len(data), kind, hashlib.sha256(data).hexdigest(), note])
        return end_sector(offset + len(data))

    def plant_cut(self, offset, head, kind, next_start):
        """Plants the head of a file whose end never comes: the next file of
        its kind is to start at next_start, where it is cut."""
        assert offset + len(head) <= next_start
        self._put(offset, head)
        self.rows.append([offset, next_start - offset, kind, None, "truncated"])

    def write(self, image, manifest):
        for row in self.rows:
            if row[3] is None:
                row[3] = hashlib.sha256(self.buf[row[0]:row[0] + row[1]]).hexdigest()
        with open(image, "wb") as f:
            f.write(self.buf)
        with open(manifest, "w", encoding="utf-8") as f:
            f.write("# offset\tlength\ttype\tsha256\tnote\n")
            for row in sorted(self.rows):
                f.write("\t".join(str(v) for v in row) + "\n")


def end_sector(at):
    return (at + SECTOR - 1) // SECTOR * SECTOR


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1:].upper()]
    return int(text)


def random_file(rng, kind, variants):
    """One file of the kind and the note it gets."""
    if kind == "jpg":
        w, h = rng.randint(160, 1600), rng.randint(120, 1200)
        pick = rng.random() if variants else 1.0
        if pick < 0.15:
            return make_jpeg(rng, w, h, rng.randint(60, 95), progressive=True), "progressive"
        if pick < 0.30:
            return with_exif_thumbnail(rng, make_jpeg(rng, w, h, rng.randint(60, 95))), "exif-thumbnail"
        return make_jpeg(rng, w, h, rng.randint(50, 95)), "-"
    if kind == "png":
        return make_png(rng, rng.randint(64, 900), rng.randint(64, 700)), "-"
    if kind == "pdf":
        pages = rng.randint(1, 12)
        pick = rng.random() if variants else 1.0
        if pick < 0.40:
            return make_pdf(rng, pages, eol=b"\n"), "eol-after-eof"
        if pick < 0.55:
            return make_pdf(rng, pages, eol=b"\r\n"), "crlf-after-eof"
        if pick < 0.70:
            return make_pdf(rng, pages, eol=b"\n", updated=True), "updated"
        return make_pdf(rng, pages), "-"
    if kind == "zip":
        if variants and rng.random() < 0.3:
            return make_zip(rng, rng.randint(20, 60), stored_every=3), "many-members"
        return make_zip(rng, rng.randint(1, 6)), "-"
    if kind == "wav":
        return make_wav(rng, rng.randint(1000, 200000)), "-"
    raise ValueError(f"no maker for {kind}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("image")
    ap.add_argument("manifest")
    ap.add_argument("--size", default="64M", help="bytes, or with K, M or G")
    ap.add_argument("--count", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--types", default="jpg,png,pdf,zip")
    ap.add_argument("--variants", action="store_true")
    a = ap.parse_args()
    size = parse_size(a.size)
    kinds = a.types.split(",")
    vol = Volume(size, a.seed)
    rng = vol.rng
    files = [random_file(rng, kinds[k % len(kinds)], a.variants) + (kinds[k % len(kinds)],) for k in range(a.count)]
    rng.shuffle(files)
    used = sum(end_sector(len(d)) for d, _, _ in files)
    if used > size:
        sys.exit(f"plant_files: {a.count} files take {used} bytes, more than the volume's {size}")
    # The room left is shared out as gaps of noise; one gap in five is none.
    spare = (size - used) // SECTOR
    weights = [0 if rng.random() < 0.2 else rng.random() for _ in range(len(files) + 1)]
    total = sum(weights) or 1
    gaps = [int(spare * w / total) for w in weights]
    at = gaps[0] * SECTOR
    for (data, note, kind), gap in zip(files, gaps[1:]):
        at = vol.plant(at, data, kind, note) + gap * SECTOR
    vol.write(a.image, a.manifest)
    print(f"plant_files: {len(files)} files, {used} bytes of {size}, in {a.image}")


if __name__ == "__main__":
    main()
