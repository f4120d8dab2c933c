#!/usr/bin/env bash
# Times `quillmarsh-cli list` on a large FAT32 volume against The Sleuth Kit's
# `fls -r -p` on the same raw disk. The disk holds one MBR partition at sector
# 2048 (type 0x0C) with a FAT32 volume of QM_BENCH_FILES files (default
# 50000) in 100 folders with long names, each with four subfolders and a
# sub-subfolder in each of those; most files hold 0-2 KiB, a few several
# clusters, and many have long names (spaces, commas, mixed case, non-ASCII,
# some near 200 characters). About 5 % of the files are then deleted, and ten
# subfolders with everything in them, so the directories hold deleted entries
# (long-name entries included) too.
#
# The volume is filled without a mount: the tree is made in a host folder and
# copied in with one `mcopy -s`, then the deletions are done with `mdel` and
# `mdeltree` in batches.
#
# Both tools run once untimed (to warm the page cache, and to compare their
# listings with each other and with the list of files the volume was made
# with), then QM_BENCH_ROUNDS rounds each (default 3), alternating; every
# round prints wall time and peak resident memory, then the medians and the
# ratio ours/fls. A deleted file that had only an 8.3 name (f00012.txt,
# stored in lower case) has lost its first letter to the deletion mark; both
# tools show it as _00012.txt, which the comparison counts as "as _name".
# Everything lives in a temporary folder under /tmp that is removed at exit.
#
# Needs fls (package sleuthkit), mkfs.fat (dosfstools), mcopy, mdel and
# mdeltree (mtools), sfdisk (fdisk), python3, bc and GNU time (time); when run
# as root (or with password-less sudo) it installs the missing ones with
# apt-get.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$root/build/cli/quillmarsh-cli
files=${QM_BENCH_FILES:-50000}
rounds=${QM_BENCH_ROUNDS:-3}
me=fat-list-vs-fls

[[ -x $cli ]] || { echo "$me: $cli is missing; run ./test first to build it" >&2; exit 2; }
(( files >= 100 )) || { echo "$me: QM_BENCH_FILES must be at least 100" >&2; exit 2; }

if [[ $(id -u) == 0 ]]; then
  asroot=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  asroot=(sudo)
else
  asroot=(false)  # installing is not possible; need() then only checks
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
need mkfs.fat dosfstools
need mcopy mtools
need mdel mtools
need mdeltree mtools
need sfdisk fdisk
need python3 python3
need bc bc
[[ -x /usr/bin/time ]] || need /usr/bin/time time

# mtools turns host names into long names through the locale's character set.
if locale -a 2>/dev/null | grep -qix 'c\.utf-\?8'; then
  export LC_ALL=C.UTF-8
fi
export MTOOLS_SKIP_CHECK=1

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Volume size: one 4 KiB cluster for most files, a few of up to six, plus the
# directories (long names take several 32-byte entries). 8 KiB per file plus
# 64 MiB is plenty. FAT32 needs at least 65,525 clusters, so never below
# 320 MiB.
vol_mib=$(( (files * 8 / 1024 + 64 + 63) / 64 * 64 ))
(( vol_mib >= 320 )) || vol_mib=320
start=2048

cat > populate.py <<'EOF'
# populate.py TREE FILES MANIFEST IMAGE
# Makes the host tree, copies it into the FAT volume IMAGE with one mcopy -s,
# deletes part of it with mdel and mdeltree, and writes what the volume
# should list to MANIFEST.
import os, random, subprocess, sys, time
top, total, manifest, image = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
folders = 100
per = total // folders
tree = []  # (relative path, size)
dirs = []
dead_trees = []  # subfolders removed with mdeltree
for i in range(folders):
    d = f"Project {i:03d} - quarterly reports, notes and drafts"
    subs = [f"{d}/Subfolder {k} with a fairly long name" for k in range(4)]
    deeps = [f"{s}/deeper still, level three" for s in subs]
    dirs += [d] + subs + deeps
    if i % 10 == 0:
        dead_trees.append(subs[2])
    n = per + (1 if i < total % folders else 0)
    rnd = random.Random(i)
    for j in range(n):
        if j % 10 == 0:
            where = deeps[(j // 10) % 4]
        elif j % 10 in (3, 6, 9):
            where = subs[j % 4]
        else:
            where = d
        if j % 97 == 0:
            name = f"résumé ü 日本 {j}.txt"
        elif j % 50 == 1:
            name = f"A rather long file name, with spaces and commas {j} - Copy (2).docx"
        elif j % 499 == 2:
            name = "a very long name " * 11 + f"{j}.txt"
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
        tree.append((f"{where}/{name}", size))

for d in dirs:
    os.makedirs(os.path.join(top, d), exist_ok=True)
block = bytes(range(256)) * (6 * 4096 // 256 + 1)
for path, size in tree:
    with open(os.path.join(top, path), "wb") as f:
        f.write(block[:size])

t0 = time.time()
subprocess.run(["mcopy", "-s", "-i", image + "@@0"]
               + [os.path.join(top, e) for e in sorted(os.listdir(top))] + ["::/"],
               check=True, stdin=subprocess.DEVNULL)
print(f"   mcopy -s: {len(tree)} files, {len(dirs)} folders in {time.time() - t0:.1f} s")

def hash_pick(path):
    h = 0
    for c in path.encode():
        h = (h * 131 + c) & 0xFFFFFFFF
    return h % 20 == 7

def in_dead_tree(path):
    return any(path.startswith(t + "/") for t in dead_trees)

alive, dead = [], []
for path, size in tree:
    if in_dead_tree(path):
        dead.append(path)
    elif hash_pick(path):
        dead.append(path)
    else:
        alive.append(path)
t0 = time.time()
singles = [p for p in dead if not in_dead_tree(p)]
for k in range(0, len(singles), 200):
    subprocess.run(["mdel", "-i", image + "@@0"] + ["::/" + p for p in singles[k:k + 200]],
                   check=True, stdin=subprocess.DEVNULL)
subprocess.run(["mdeltree", "-i", image + "@@0"] + ["::/" + t for t in dead_trees],
               check=True, stdin=subprocess.DEVNULL)
gone_dirs = {d for d in dirs if d in dead_trees or in_dead_tree(d)}
print(f"   mdel/mdeltree: {len(alive)} files stay, {len(dead)} deleted "
      f"({len(dead) - len(singles)} with {len(dead_trees)} subfolders), in {time.time() - t0:.1f} s")
with open(manifest, "w", encoding="utf-8") as out:
    for p in alive:
        out.write(f"file\t{p}\n")
    for p in dead:
        out.write(f"deleted\t{p}\n")
    for d in dirs:
        out.write(f"{'deleted_dir' if d in gone_dirs else 'dir'}\t{d}\n")
EOF

echo "== making a $vol_mib MiB FAT32 volume with $files files in $work"
truncate -s $((vol_mib * 1024 * 1024)) part.img
mkfs.fat -F 32 -S 512 -s 8 -h $start -n QM-BENCH part.img >mkfs.log 2>&1 ||
  { cat mkfs.log >&2; echo "$me: mkfs.fat failed" >&2; exit 1; }
mkdir tree
t0=$(date +%s)
python3 populate.py tree "$files" manifest.txt part.img
rm -rf tree
echo "   made in $(( $(date +%s) - t0 )) s"

echo "== putting it into an MBR disk at sector $start"
truncate -s $(( (vol_mib + 1) * 1024 * 1024 + start * 512 )) disk.img
echo "start=$start, size=$((vol_mib * 2048)), type=c" | sfdisk -q disk.img >/dev/null
dd if=part.img of=disk.img bs=1M seek=$((start * 512)) oflag=seek_bytes conv=sparse,notrunc status=none
rm -f part.img
echo "   $(du -k disk.img | cut -f1) KiB stored"

row=$("$cli" volumes disk.img 2>/dev/null | awk -v s=$start 'NR > 1 && $2 == "FAT32" && $NF == s { print $1; exit }')
[[ -n $row ]] || { echo "$me: quillmarsh-cli volumes does not show the FAT32 volume at sector $start" >&2; exit 1; }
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
truth = {k: set() for k in ("file", "deleted", "dir", "deleted_dir")}
for line in open("manifest.txt", encoding="utf-8"):
    kind, path = line.rstrip("\n").split("\t", 1)
    truth[kind].add(path)
ours = {k: set() for k in truth}
ours_all, ours_orphans = [], 0
for line in open("ours.json", encoding="utf-8", errors="replace"):
    e = json.loads(line)
    if e["orphan"]:
        ours_orphans += 1
        continue
    p = e["path"][5:] if e["path"].startswith("ROOT/") else e["path"]
    kind = ("deleted_dir" if e["deleted"] else "dir") if e["folder"] else \
           ("deleted" if e["deleted"] else "file")
    ours[kind].add(p)
    ours_all.append((kind, p))
fls = {k: set() for k in truth}
fls_all, fls_extra = [], 0
for line in open("fls.txt", encoding="utf-8", errors="replace"):
    meta, _, p = line.rstrip("\n").partition("\t")
    words = meta.split()
    kind = words[0]
    if p.startswith("$") or p.endswith("(Volume Label Entry)"):
        fls_extra += 1  # $MBR, $FAT1, $FAT2, $OrphanFiles and what is in it, the label
        continue
    gone = "*" in words
    if kind.endswith("/d"):
        k = "deleted_dir" if gone else "dir"
    elif kind.endswith("/r") or kind.startswith("-"):
        k = "deleted" if gone else "file"
    else:
        fls_extra += 1
        continue
    fls[k].add(p)
    fls_all.append((k, p))
show = 4
def ex(s):
    return "; ".join(sorted(s)[:show])
def blurred(p):  # a deleted 8.3 name has lost its first letter; both show "_"
    d, _, n = p.rpartition("/")
    return f"{d}/_{n[1:]}" if d else f"_{n[1:]}"
def report(what, kind):
    t, o, f = truth[kind], ours[kind], fls[kind]
    line, notes = f"   {what}: made {len(t)}", []
    for name, got in (("quillmarsh-cli", o), ("fls", f)):
        exact = got & t
        lost = {p for p in t - got if kind.startswith("deleted") and blurred(p) in got - t}
        other = got - t - {blurred(p) for p in lost}
        line += f", {name} finds {len(exact)}" + (f" (+{len(lost)} as _name)" if lost else "") \
                + f" ({len(other)} other)"
        if t - got - lost:
            notes.append(f"     {name} misses {len(t - got - lost)}, e.g. {ex(t - got - lost)}")
        if other:
            notes.append(f"     {name} other, e.g. {ex(other)}")
    print("\n".join([line] + notes))
report("files", "file")
report("folders", "dir")
report("deleted files", "deleted")
report("deleted folders", "deleted_dir")
print(f"   live files only in quillmarsh-cli: {len(ours['file'] - fls['file'])}"
      + (f", e.g. {ex(ours['file'] - fls['file'])}" if ours['file'] - fls['file'] else ""))
print(f"   live files only in fls: {len(fls['file'] - ours['file'])}"
      + (f", e.g. {ex(fls['file'] - ours['file'])}" if fls['file'] - ours['file'] else ""))
for name, entries in (("quillmarsh-cli", ours_all), ("fls", fls_all)):
    twice = {e: n for e, n in collections.Counter(entries).items() if n > 1}
    if twice:
        print(f"   {name} lists {len(twice)} entries more than once, e.g. "
              + "; ".join(f"{k} {p} ({n}x)" for (k, p), n in sorted(twice.items())[:show]))
print(f"   not compared: quillmarsh-cli {ours_orphans} orphan entries,"
      f" fls {fls_extra} entries ($MBR, $FAT1, $FAT2,"
      f" $OrphanFiles and what is in it, the volume label)")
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
printf '\nmedian of %d rounds, %d files: quillmarsh-cli %.3f s, fls %.3f s, ours/fls %.2f\n' \
  "$rounds" "$files" "$mo" "$mf" "$(echo "$mo / $mf" | bc -l)"
printf 'peak memory: quillmarsh-cli %.1f MiB, fls %.1f MiB\n' \
  "$(echo "$mem_ours / 1024" | bc -l)" "$(echo "$mem_fls / 1024" | bc -l)"
