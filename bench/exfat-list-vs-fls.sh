#!/usr/bin/env bash
# Times `quillmarsh-cli list` on a large exFAT volume against The Sleuth Kit's
# `fls -r -p` on the same raw disk. The disk holds one MBR partition at sector
# 2048 (type 0x07) with an exFAT volume (mkfs.exfat, 4 KiB clusters) of
# QM_BENCH_FILES files (default 50000) in 100 folders, each with four
# subfolders and a sub-subfolder in each of those. Folder and file names are
# long, many not ASCII (accents, CJK, an emoji outside the BMP), a few near
# 250 characters; most files hold 0-2 KiB, one in twenty several clusters
# (contiguous, no FAT chain), and each top folder holds a pair of 48 KiB files
# written in turns, so both are fragmented and chained in the FAT. After a
# remount about 5 % of the files are deleted (half the fragmented partners
# among them), and ten subfolders with everything in them, so the directories
# hold deleted entry sets.
#
# There is no mtools for exFAT: the volume is filled through a loop device
# and the exfat-fuse driver, or the kernel's exfat driver when
# `mount -t exfat` works.
#
# Both tools run once untimed (to warm the page cache, and to compare their
# listings with each other and with the list of files the volume was made
# with, sizes included for ours), then QM_BENCH_ROUNDS rounds each (default
# 3), alternating; every round prints wall time and peak resident memory,
# then the medians and the ratio ours/fls. The goal is ours/fls at most 0.5.
# Everything lives in a temporary folder under /tmp that is removed at exit,
# after the volume is unmounted and the loop device detached.
#
# Needs root (or password-less sudo) for the loop device and the mount, fls
# (package sleuthkit), mkfs.exfat and fsck.exfat (exfatprogs),
# mount.exfat-fuse (exfat-fuse), losetup (mount), sfdisk (fdisk), python3, bc
# and GNU time (time); installs the missing ones with apt-get.
# QM_CLI runs another build of quillmarsh-cli than build/cli/quillmarsh-cli.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${QM_CLI:-$root/build/cli/quillmarsh-cli}
files=${QM_BENCH_FILES:-50000}
rounds=${QM_BENCH_ROUNDS:-3}
me=exfat-list-vs-fls

[[ -x $cli ]] || { echo "$me: $cli is missing; run ./test first to build it" >&2; exit 2; }
(( files >= 1000 )) || { echo "$me: QM_BENCH_FILES must be at least 1000" >&2; exit 2; }

if [[ $(id -u) == 0 ]]; then
  asroot=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  asroot=(sudo)
else
  echo "$me: needs root or password-less sudo (for apt-get, the loop device and the mount)" >&2
  exit 2
fi

need() {  # command package
  command -v "$1" >/dev/null && return 0
  echo "== installing $2 (for $1)"
  "${asroot[@]}" apt-get install -y "$2" >/dev/null 2>&1 ||
    { "${asroot[@]}" apt-get update >/dev/null 2>&1 && "${asroot[@]}" apt-get install -y "$2" >/dev/null 2>&1; } ||
    true
  command -v "$1" >/dev/null || { echo "$me: $1 is missing and package $2 could not be installed" >&2; exit 2; }
}
PATH=$PATH:/usr/sbin:/sbin
need fls sleuthkit
need mkfs.exfat exfatprogs
need fsck.exfat exfatprogs
need mount.exfat-fuse exfat-fuse
need losetup mount
need sfdisk fdisk
need python3 python3
need bc bc
[[ -x /usr/bin/time ]] || need /usr/bin/time time
if locale -a 2>/dev/null | grep -qix 'c\.utf-\?8'; then
  export LC_ALL=C.UTF-8
fi

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
mnt=$work/mnt
loop=
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then "${asroot[@]}" umount "$mnt" || "${asroot[@]}" umount -l "$mnt" || true; fi
  if [[ -n $loop ]]; then "${asroot[@]}" losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir "$mnt"

# Volume size: one 4 KiB cluster for most files, up to six for one in twenty,
# twelve for each fragmented pair, plus the directories (a long name takes up
# to 19 entries of 32 bytes). 8 KiB per file plus 64 MiB is plenty.
vol_mib=$(( (files * 8 / 1024 + 64 + 63) / 64 * 64 ))
start=2048

# The partition through a loop device of its own: there is no partition
# scanning of loop devices in every container.
attach() {
  loop=$("${asroot[@]}" losetup -f --show -o $((start * 512)) --sizelimit $((vol_mib * 1024 * 1024)) disk.img)
}
detach() {
  "${asroot[@]}" losetup -d "$loop"
  loop=
}
# umount of a fuseblk mount returns once the driver has written all back.
mount_volume() {
  attach
  if ! "${asroot[@]}" mount -t exfat "$loop" "$mnt" 2>/dev/null; then
    "${asroot[@]}" mount.exfat-fuse -o noatime "$loop" "$mnt" >exfat-fuse.log 2>&1 ||
      { cat exfat-fuse.log >&2; echo "$me: cannot mount the exFAT volume" >&2; exit 1; }
  fi
}
unmount_volume() {
  "${asroot[@]}" umount "$mnt"
  detach
}
check_volume() {
  attach
  "${asroot[@]}" fsck.exfat -n "$loop" >fsck.log 2>&1 ||
    { cat fsck.log >&2; echo "$me: fsck.exfat finds the volume damaged" >&2; exit 1; }
  detach
}

cat > boot.py <<'EOF'
# boot.py DEVICE SECTOR: sets the boot sector's partition offset (mkfs.exfat
# writes 0 on a loop device) in the main and the backup boot region and
# recomputes both boot checksums.
import struct, sys
dev, sector = sys.argv[1], int(sys.argv[2])
with open(dev, "r+b") as f:
    for region in (0, 12):
        f.seek(region * 512)
        boot = bytearray(f.read(12 * 512))
        if boot[3:11] != b"EXFAT   " or boot[108] != 9:
            sys.exit("boot.py: not an exFAT boot region with 512-byte sectors")
        struct.pack_into("<Q", boot, 64, sector)
        c = 0
        for i, byte in enumerate(boot[:11 * 512]):
            if i not in (106, 107, 112):
                c = (((c & 1) << 31) + (c >> 1) + byte) & 0xFFFFFFFF
        boot[11 * 512:] = struct.pack("<I", c) * 128
        f.seek(region * 512)
        f.write(boot)
EOF

cat > populate.py <<'EOF'
# populate.py MOUNT FILES MANIFEST create|delete
# Makes (or deletes part of) the same tree for the same FILES, so the
# manifest written at "delete" holds what the volume should list.
import os, random, shutil, sys
top, total, manifest, action = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
folders = 100
per = total // folders
tree = []  # (relative path, size, partner path or None)
dirs = []
dead_trees = []  # subfolders removed with everything in them
dead_partners = set()
for i in range(folders):
    if i % 3 == 1:
        d = f"Projekt {i:03d} – Berichte, Notizen und Entwürfe (Übersicht)"
    else:
        d = f"Project {i:03d} - quarterly reports, notes and drafts"
    subs = [f"{d}/Unterordner {k} – größere Dateien 日本" if k == 3 else
            f"{d}/Subfolder {k} with a fairly long name" for k in range(4)]
    deeps = [f"{s}/deeper still, level three" for s in subs]
    dirs += [d] + subs + deeps
    if i % 10 == 0:
        dead_trees.append(subs[2])
    n = per + (1 if i < total % folders else 0)
    rnd = random.Random(i)
    frag, partner = (f"{d}/Fragmented {i:03d}, written in turns.bin",
                     f"{d}/Partner {i:03d}, written in turns.bin")
    if i % 2 == 0:
        dead_partners.add(partner)
    for j in range(n):
        if j == 1:
            tree.append((frag, 12 * 4096, partner))
            continue
        if j == 2:
            tree.append((partner, 12 * 4096, frag))
            continue
        if j % 10 == 0:
            where = deeps[(j // 10) % 4]
        elif j % 10 in (3, 6, 9):
            where = subs[j % 4]
        else:
            where = d
        if j % 97 == 0:
            name = f"résumé ü 日本 {j}.txt"
        elif j % 89 == 5:
            name = f"🦆 duck notes, Ærø {j}.txt"
        elif j % 50 == 1:
            name = f"A rather long file name, with spaces and commas {j} - Copy (2).docx"
        elif j % 499 == 7:
            name = "a very long name " * 14 + f"{j}.txt"
        elif j % 7 == 2:
            name = f"Report {j} for Customer, final.txt"
        elif j % 11 == 4:
            name = f"readme{j}.md"
        elif j % 13 == 5:
            name = f"archive.{j}.tar.gz"
        elif j % 17 == 6:
            name = f"Mx{j}.TxT"
        else:
            name = f"f{j:05d}.{('txt', 'dat', 'log', 'bin')[j % 4]}"
        size = rnd.randint(4096, 6 * 4096) if j % 20 == 3 else rnd.randint(0, 2048)
        tree.append((f"{where}/{name}", size, None))

def hash_pick(path):
    h = 0
    for c in path.encode():
        h = (h * 131 + c) & 0xFFFFFFFF
    return h % 20 == 7

def in_dead_tree(path):
    return any(path.startswith(t + "/") for t in dead_trees)

block = bytes(range(256)) * (12 * 4096 // 256 + 1)
if action == "create":
    for d in dirs:
        os.mkdir(os.path.join(top, d))
    for path, size, partner in tree:
        if partner is None:
            with open(os.path.join(top, path), "wb") as f:
                f.write(block[:size])
        elif path < partner:
            # Both grow by 8 KiB in turns, so each one's clusters alternate
            # with the other's and are chained in the FAT.
            a, b = open(os.path.join(top, path), "wb"), open(os.path.join(top, partner), "wb")
            for k in range(0, size, 8192):
                for f in (a, b):
                    f.write(block[k:k + 8192])
                    f.flush()
            a.close()
            b.close()
else:
    alive, dead = [], []
    for path, size, partner in tree:
        if in_dead_tree(path):
            dead.append((path, size))
        elif path in dead_partners or (partner is None and hash_pick(path)):
            os.unlink(os.path.join(top, path))
            dead.append((path, size))
        else:
            alive.append((path, size))
    for t in dead_trees:
        shutil.rmtree(os.path.join(top, t))
    gone_dirs = {d for d in dirs if d in dead_trees or in_dead_tree(d)}
    with open(manifest, "w", encoding="utf-8") as out:
        for p, size in alive:
            out.write(f"file\t{p}\t{size}\n")
        for p, size in dead:
            out.write(f"deleted\t{p}\t{size}\n")
        for d in dirs:
            out.write(f"{'deleted_dir' if d in gone_dirs else 'dir'}\t{d}\t0\n")
    print(f"   {len(alive)} files stay, {len(dead)} deleted "
          f"({sum(in_dead_tree(p) for p, _ in dead)} with {len(dead_trees)} subfolders)")
EOF

echo "== making a $vol_mib MiB exFAT volume with $files files in $work"
truncate -s $(( (vol_mib + 1) * 1024 * 1024 + start * 512 )) disk.img
echo "start=$start, size=$((vol_mib * 2048)), type=7" | sfdisk -q disk.img >/dev/null
attach
"${asroot[@]}" mkfs.exfat -c 4K -L QM-BENCH "$loop" >mkfs.log 2>&1 ||
  { cat mkfs.log >&2; echo "$me: mkfs.exfat failed" >&2; exit 1; }
"${asroot[@]}" python3 boot.py "$loop" "$start"
detach
t0=$(date +%s)
mount_volume
echo "   mounted with $(findmnt -no FSTYPE "$mnt" 2>/dev/null || echo "?")"
"${asroot[@]}" python3 populate.py "$mnt" "$files" manifest.txt create
unmount_volume
check_volume
echo "   created in $(( $(date +%s) - t0 )) s"
echo "== remounting and deleting some of them"
t0=$(date +%s)
mount_volume
"${asroot[@]}" python3 populate.py "$mnt" "$files" "$work/manifest.txt" delete
unmount_volume
check_volume
"${asroot[@]}" chown "$(id -u):$(id -g)" manifest.txt disk.img
echo "   deleted in $(( $(date +%s) - t0 )) s, $(du -k disk.img | cut -f1) KiB stored"

row=$("$cli" volumes disk.img 2>/dev/null |
  awk -v s=$start 'NR > 1 && ($2 == "FAT64" || $2 == "exFAT") && $NF == s { print $1; exit }')
[[ -n $row ]] || { echo "$me: quillmarsh-cli volumes does not show the exFAT volume at sector $start" >&2; exit 1; }
echo "   quillmarsh-cli volumes: row $row"

ours() { "$cli" list disk.img --volume "$row" "$@"; }
theirs() { fls -r -p -o "$start" disk.img; }

echo "== first runs (untimed, warm the page cache) and the listings compared"
ours > ours.txt 2>ours.err || { echo "$me: quillmarsh-cli list failed:" >&2; tail -n 5 ours.err >&2; exit 1; }
ours --json > ours.json 2>/dev/null
theirs > fls.txt 2>fls.err || { echo "$me: fls failed:" >&2; tail -n 5 fls.err >&2; exit 1; }
echo "   lines: quillmarsh-cli list $(wc -l < ours.txt), fls -r -p $(wc -l < fls.txt)"

cat > compare.py <<'EOF'
import collections, json
kinds = ("file", "deleted", "dir", "deleted_dir")
truth, sizes = {k: set() for k in kinds}, {}
for line in open("manifest.txt", encoding="utf-8"):
    kind, path, size = line.rstrip("\n").split("\t")
    truth[kind].add(path)
    sizes[(kind, path)] = int(size)
ours = {k: set() for k in kinds}
ours_all, ours_orphans, ours_sizes = [], [], {}
for line in open("ours.json", encoding="utf-8", errors="replace"):
    e = json.loads(line)
    p = e["path"][5:] if e["path"].startswith("ROOT/") else e["path"]
    if e["orphan"]:
        ours_orphans.append(p)
        continue
    kind = ("deleted_dir" if e["deleted"] else "dir") if e["folder"] else \
           ("deleted" if e["deleted"] else "file")
    ours[kind].add(p)
    ours_all.append((kind, p))
    ours_sizes[(kind, p)] = e["size"]
fls = {k: set() for k in kinds}
fls_all, fls_extra = [], []
for line in open("fls.txt", encoding="utf-8", errors="replace"):
    meta, _, p = line.rstrip("\n").partition("\t")
    words = meta.split()
    kind = words[0]
    if p.startswith("$") or p.endswith("(Volume Label Entry)"):
        fls_extra.append(p)  # $MBR, $FAT1, $AllocationBitmap, $UpCase, $OrphanFiles, the label
        continue
    gone = "*" in words
    if kind.endswith("/d"):
        k = "deleted_dir" if gone else "dir"
    elif kind.endswith("/r") or kind.startswith("-"):
        k = "deleted" if gone else "file"
    else:
        fls_extra.append(p)
        continue
    fls[k].add(p)
    fls_all.append((k, p))
show = 4
def ex(s):
    return "; ".join(sorted(s)[:show])
def report(what, kind):
    t, o, f = truth[kind], ours[kind], fls[kind]
    line, notes = f"   {what}: made {len(t)}", []
    for name, got in (("quillmarsh-cli", o), ("fls", f)):
        line += f", {name} finds {len(got & t)} ({len(got - t)} other)"
        if t - got:
            notes.append(f"     {name} misses {len(t - got)}, e.g. {ex(t - got)}")
        if got - t:
            notes.append(f"     {name} other, e.g. {ex(got - t)}")
    print("\n".join([line] + notes))
report("files", "file")
report("folders", "dir")
report("deleted files", "deleted")
report("deleted folders", "deleted_dir")
for what, kind in (("files", "file"), ("deleted files", "deleted")):
    wrong = sorted(p for p in ours[kind] & truth[kind] if ours_sizes[(kind, p)] != sizes[(kind, p)])
    if wrong:
        print(f"   quillmarsh-cli gives {len(wrong)} {what} a wrong size, e.g. "
              + "; ".join(f"{p} ({ours_sizes[(kind, p)]}, not {sizes[(kind, p)]})" for p in wrong[:show]))
    else:
        print(f"   quillmarsh-cli sizes of the {what} it finds: all right")
for a, b in (("quillmarsh-cli", "fls"), ("fls", "quillmarsh-cli")):
    mine, theirs = (ours, fls) if a == "quillmarsh-cli" else (fls, ours)
    for what, kind in (("live files", "file"), ("deleted files", "deleted")):
        only = mine[kind] - theirs[kind]
        print(f"   {what} only in {a}: {len(only)}" + (f", e.g. {ex(only)}" if only else ""))
for name, entries in (("quillmarsh-cli", ours_all), ("fls", fls_all)):
    twice = {e: n for e, n in collections.Counter(entries).items() if n > 1}
    if twice:
        print(f"   {name} lists {len(twice)} entries more than once, e.g. "
              + "; ".join(f"{k} {p} ({n}x)" for (k, p), n in sorted(twice.items())[:show]))
print(f"   not compared: quillmarsh-cli {len(ours_orphans)} orphan entries"
      + (f" ({ex(ours_orphans)})" if ours_orphans else "")
      + f", fls {len(fls_extra)} entries ({', '.join(fls_extra[:8])})")
EOF
python3 compare.py

measure() {  # command...: prints "seconds peak-KiB"
  python3 - "$@" <<'EOF'
# The peak comes from GNU time, whose own few hundred KiB are the floor: the
# ru_maxrss of a child of this Python would never read below Python's own
# ~14 MiB, as the kernel keeps the high-water mark of the pages a process had
# before exec. Both tools pay the same ~1 ms for the extra exec.
import subprocess, sys, tempfile, time
with tempfile.NamedTemporaryFile("r") as rss:
    t0 = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rss.name] + sys.argv[1:],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if status:
        sys.exit(f"{sys.argv[1]} exited with status {status}")
    print(f"{t:.3f} {rss.read().split()[-1]}")
EOF
}

echo "== $rounds timed rounds"
ts_ours=() ts_fls=() mem_ours=0 mem_fls=0
for ((i = 1; i <= rounds; i++)); do
  read -r t m < <(measure "$cli" list disk.img --volume "$row")
  ts_ours+=("$t"); (( m > mem_ours )) && mem_ours=$m
  read -r t2 m2 < <(measure fls -r -p -o "$start" disk.img)
  ts_fls+=("$t2"); (( m2 > mem_fls )) && mem_fls=$m2
  printf '   round %d: quillmarsh-cli %.3f s %4d MiB, fls %.3f s %4d MiB\n' \
    "$i" "$t" $((m / 1024)) "$t2" $((m2 / 1024))
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(((${#@} + 1) / 2))p"; }
mo=$(median "${ts_ours[@]}") mf=$(median "${ts_fls[@]}")
ratio=$(echo "$mo / $mf" | bc -l)
printf '\nmedian of %d rounds, %d files: quillmarsh-cli %.3f s, fls %.3f s, ours/fls %.2f (goal: at most 0.50%s)\n' \
  "$rounds" "$files" "$mo" "$mf" "$ratio" "$( (( $(echo "$ratio <= 0.5" | bc -l) )) && echo ", met" || echo ", not met")"
printf 'peak memory: quillmarsh-cli %.1f MiB, fls %.1f MiB\n' \
  "$(echo "$mem_ours / 1024" | bc -l)" "$(echo "$mem_fls / 1024" | bc -l)"
