#!/usr/bin/env bash
# Times `quillmarsh-cli list` on a large HFS+ volume against The Sleuth Kit's
# `fls -r -p` on the same raw disk. The disk has a GPT with one partition of
# type Apple HFS+ (48465300-0000-11AA-AA11-00306543ECAC) at sector 2048,
# holding a journaled HFS+ volume (4 KiB blocks, catalog nodes of 8 KiB, the
# catalog file in three extents) with QM_BENCH_FILES files (default 20000)
# in 100 folders, each with four subfolders and a sub-subfolder in each of
# those. Names are long, ASCII with some Latin-1 letters (accents, Æ, ø), a
# few of about 245 characters; most files hold 0-2 KiB, one in twenty several
# blocks, four are 16 MiB, and four of about 1 MiB are written in 12 to 256
# pieces (more than eight, so their extents go on in the extents overflow
# file), with the small files added after them in the holes. Then about 5 %
# of the files are deleted one by one, one of the fragmented ones among them,
# and seven subfolders with everything in them, so freed catalog leaves and
# the free space of leaves in use hold the records of deleted files.
#
# No formatter and no mount: the volume is written whole by our writer,
# scripts/hfsplus_writer.py, which also deletes the way the driver does (the
# records after a removed one move down; a leaf left empty is freed and
# keeps its bytes). Its own reader checks the volume before it goes into
# the disk.
#
# Both tools run once untimed (to warm the page cache, and to compare their
# listings with each other and with the list of files the volume was made
# with, sizes included for ours), then QM_BENCH_ROUNDS rounds each (default
# 3), alternating; every round prints wall time and peak resident memory,
# then the medians and the ratio ours/fls. The goal is ours/fls at most 0.5.
# Everything lives in a temporary folder under /tmp that is removed at exit.
#
# Needs fls (package sleuthkit), sfdisk (fdisk), python3, bc and GNU time
# (time); when run as root (or with password-less sudo) it installs the
# missing ones with apt-get. QM_CLI runs another build of quillmarsh-cli than
# build/cli/quillmarsh-cli.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${QM_CLI:-$root/build/cli/quillmarsh-cli}
files=${QM_BENCH_FILES:-20000}
rounds=${QM_BENCH_ROUNDS:-3}
me=hfsplus-list-vs-fls

[[ -x $cli ]] || { echo "$me: $cli is missing; run ./test first to build it" >&2; exit 2; }
[[ -f $root/scripts/hfsplus_writer.py ]] || { echo "$me: $root/scripts/hfsplus_writer.py is missing" >&2; exit 2; }
(( files >= 20000 )) || { echo "$me: QM_BENCH_FILES must be at least 20000" >&2; exit 2; }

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
need sfdisk fdisk
need python3 python3
need bc bc
[[ -x /usr/bin/time ]] || need /usr/bin/time time
if locale -a 2>/dev/null | grep -qix 'c\.utf-\?8'; then
  export LC_ALL=C.UTF-8
fi

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
start=2048

cat > populate.py <<'EOF'
# populate.py WRITER-DIR IMAGE FILES MANIFEST
# Writes the HFS+ volume IMAGE with our writer: the tree, then the deletions.
# MANIFEST gets a line per file and folder made: kind (file, deleted, dir,
# deleted_dir), path, size and, for deleted ones, where the catalog record's
# bytes are left whole: "freed" (in a freed node), "free" (in the free space
# of a node still in use), "thread" (a folder whose record is gone but whose
# thread record is whole) or "gone".
import random, sys
sys.path.insert(0, sys.argv[1])
from hfsplus_writer import Volume
image, total, manifest = sys.argv[2], int(sys.argv[3]), sys.argv[4]
folders = 100
pieces = (12, 40, 100, 256)  # the fragmented files
per, extra = divmod(total - len(pieces), folders)
base_time = 1704067200  # 2024-01-01
tree = []  # (relative path, size, fragments)
dirs = []
dead_trees = []  # subfolders removed with everything in them
for i in range(folders):
    if i % 3 == 1:
        d = f"Projekt {i:03d} - Berichte, Notizen und Entwürfe (Übersicht)"
    else:
        d = f"Project {i:03d} - quarterly reports, notes and drafts"
    subs = [f"{d}/Unterordner {k} - größere Dateien" if k == 3 else
            f"{d}/Subfolder {k} with a fairly long name" for k in range(4)]
    deeps = [f"{s}/deeper still, level three" for s in subs]
    dirs += [d] + subs + deeps
    dead = i % 15 == 0
    if dead:
        dead_trees.append(subs[2])
    n = per + (1 if i < extra else 0)
    rnd = random.Random(i)
    for j in range(n):
        if j == 1 and i % 25 == 0:
            tree.append((f"{d}/Backup {i:03d} - full copy.tar", 16 << 20, None))
            continue
        if j % 10 == 0:
            where = deeps[(j // 10) % 4]
        elif j % 10 in (3, 6, 9):
            where = subs[j % 4]
        elif dead and j % 10 in (2, 5, 8):
            where = subs[2]  # so that the subfolder removed spans several catalog leaves
        else:
            where = d
        if j % 97 == 0:
            name = f"résumé ü {j}.txt"
        elif j % 89 == 5:
            name = f"Ærø notes, naïve café {j}.txt"
        elif j % 50 == 1:
            name = f"A rather long file name, with spaces and commas {j} - Copy (2).docx"
        elif j % 499 == 7:
            name = "a very long name " * 14 + f"{j}.txt"  # about 245 characters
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
# Fragmented files, added first: the one-block holes between their pieces
# are taken by the small files added after them.
frag_dir = "Fragmented, in many pieces"
dirs.insert(0, frag_dir)
frag = [(f"{frag_dir}/Fragmented {k}, {n} pieces.bin", (1 << 20) + 1234 * k, n)
        for k, n in enumerate(pieces)]
tree = frag + tree
frag_dead = frag[1][0]

blocks = sum(-(-size // 4096) + (n or 1) for _, size, n in tree)
catalog = (len(tree) + len(dirs)) * 512 // 4096
total_blocks = -(-(blocks + catalog + 2048 + 4096) * 11 // 10 // 256) * 256

v = Volume(block_size=4096, total_blocks=total_blocks, journaled=True, journal_size=8 << 20,
           catalog_node_size=8192, catalog_extents=3, name="QM Bench", create_time=base_time)
for k, d in enumerate(dirs):
    t = base_time + 3600 + 60 * k
    v.mkdir(d, mode=0o755, uid=501, gid=20, times=(t, t + 120, t + 120, t + 240))
# Printable text, so that no file is all zeros.
block = ((bytes(range(32, 127)) + b"\n") * 683)[:64 << 10]
def content(size):
    return (block * (-(-size // len(block))))[:size] if size > len(block) else block[:size]
for k, (path, size, n) in enumerate(tree):
    t = base_time + 86400 + 37 * k
    v.add_file(path, content(size), mode=0o755 if k % 40 == 9 else 0o644, uid=501, gid=20,
               times=(t, t + 3600, t + 3660, t + 7200), fragments=n)
v.build()

def hash_pick(path):
    h = 0
    for c in path.encode():
        h = (h * 131 + c) & 0xFFFFFFFF
    return h % 20 == 7

def in_dead_tree(path):
    return any(path.startswith(t + "/") for t in dead_trees)

singles = [p for p, _, n in tree if n is None and not in_dead_tree(p) and hash_pick(p)] + [frag_dead]
for p in singles:
    v.delete(p)
# A removed subfolder: the files of its sub-subfolder from the last in the
# catalog's order to the first, that folder, then its own files and itself.
# Removing a node's records from its last to its first leaves their bytes in
# the node, so the leaves this empties are freed with the records whole.
gone_dirs = {d for d in dirs if d in dead_trees or in_dead_tree(d)}
for t in dead_trees:
    for d in sorted((d for d in gone_dirs if d.startswith(t + "/")), key=len, reverse=True) + [t]:
        kids = sorted(v._lookup(d).children.values(), key=lambda e: e.order, reverse=True)
        for e in kids:
            if not e.deleted:
                v.delete(f"{d}/{e.name}")
        v.delete(d)
v.write(image)

cat = bytes(v.cat.buf)
freed = v.freed_catalog_nodes()
freed_bytes = [cat[n * v.cat_ns:(n + 1) * v.cat_ns] for n in freed]
def where(e):
    if any(e.removed in node for node in freed_bytes):
        return "freed"
    if e.removed in cat:
        return "free"
    key, data = v._thread(e)  # a folder can be made again from its thread record
    return "thread" if e.kind == "folder" and key + data in cat else "gone"
counts = {}
with open(manifest, "w", encoding="utf-8") as out:
    for e in v.entries:
        if e.parent is None or e.parent is v.private or e is v.private:
            continue
        folder = e.kind == "folder"
        kind = ("deleted_dir" if folder else "deleted") if e.deleted else ("dir" if folder else "file")
        w = where(e) if e.deleted else "-"
        counts[(kind, w)] = counts.get((kind, w), 0) + 1
        out.write(f"{kind}\t{e.path[1:]}\t{0 if folder else len(e.content)}\t{w}\n")
hget = v.cat.hget
stay = sum(1 for p, _, _ in tree if not v._lookup(p).deleted)
print(f"   {len(tree)} files in {len(dirs)} folders; {stay} stay, {len(singles)} deleted one by one"
      f" and {len(tree) - stay - len(singles)} with {len(dead_trees)} subfolders")
print(f"   {total_blocks} blocks of 4 KiB; catalog: {hget('I', 22)} nodes of 8 KiB in {len(v.cat_ext)} extents,"
      f" depth {hget('H', 0)}, {hget('I', 6)} leaf records, {len(freed)} nodes freed by the deletions")
for kind, what in (("deleted", "deleted files"), ("deleted_dir", "deleted folders")):
    freed_n, free_n, thread_n, gone_n = (counts.get((kind, w), 0) for w in ("freed", "free", "thread", "gone"))
    print(f"   {what} whose record is left whole: {freed_n} in freed nodes, {free_n} in the free space"
          f" of a node in use, {thread_n + gone_n} not"
          + (f" ({thread_n} of those with their thread record whole)" if kind == "deleted_dir" else ""))
print(f"   fragmented files: {', '.join(str(len(v._lookup(p).data_ext)) for p, _, _ in frag)} extents"
      f" ({frag_dead.rsplit('/', 1)[1]} deleted); {v.ext.hget('I', 6)} extents overflow records left")
EOF

echo "== writing an HFS+ volume with $files files in $work"
t0=$(date +%s)
python3 populate.py "$root/scripts" part.img "$files" manifest.txt
echo "   written in $(( $(date +%s) - t0 )) s"
python3 "$root/scripts/hfsplus_writer.py" --check part.img >check.log 2>&1 ||
  { cat check.log >&2; echo "$me: the writer's reader finds the volume damaged" >&2; exit 1; }
sed -n 's/^part\.img: /   check: /p' check.log

sectors=$(( $(stat -c %s part.img) / 512 ))
echo "== putting it into a GPT disk at sector $start"
truncate -s $(( (start + sectors + 2048) * 512 )) disk.img
printf 'label: gpt\nstart=%d, size=%d, type=48465300-0000-11AA-AA11-00306543ECAC, name="QM Bench"\n' \
  "$start" "$sectors" | sfdisk -q disk.img >/dev/null
dd if=part.img of=disk.img bs=1M seek=$((start * 512)) oflag=seek_bytes conv=sparse,notrunc status=none
rm -f part.img
echo "   $(du -k disk.img | cut -f1) KiB stored"

row=$("$cli" volumes --gpt disk.img 2>/dev/null |
  awk -v s=$start 'NR > 1 && $2 == "HFS+" && $NF == s { print $1; exit }')
[[ -n $row ]] || { echo "$me: quillmarsh-cli volumes --gpt does not show the HFS+ volume at sector $start" >&2; exit 1; }
echo "   quillmarsh-cli volumes --gpt: row $row"

ours() { "$cli" list --gpt --volume "$row" disk.img "$@"; }
theirs() { fls -r -p -o "$start" disk.img; }

echo "== first runs (untimed, warm the page cache) and the listings compared"
ours > ours.txt 2>ours.err || { echo "$me: quillmarsh-cli list failed:" >&2; tail -n 5 ours.err >&2; exit 1; }
ours --json > ours.json 2>/dev/null
theirs > fls.txt 2>fls.err || { echo "$me: fls failed:" >&2; tail -n 5 fls.err >&2; exit 1; }
echo "   lines: quillmarsh-cli list $(wc -l < ours.txt), fls -r -p $(wc -l < fls.txt)"

cat > compare.py <<'EOF'
import collections, json, unicodedata
kinds = ("file", "deleted", "dir", "deleted_dir")
truth, sizes, kept = {k: set() for k in kinds}, {}, {}
for line in open("manifest.txt", encoding="utf-8"):
    kind, path, size, where = line.rstrip("\n").split("\t")
    truth[kind].add(path)
    sizes[(kind, path)] = int(size)
    kept[(kind, path)] = where
def private(p):  # the folder of hard-link content, "\0\0\0\0HFS+ Private Data"
    return p.split("/", 1)[0].endswith("HFS+ Private Data")
ours = {k: set() for k in kinds}
ours_all, ours_orphans, ours_rest, ours_sizes = [], [], [], {}
for line in open("ours.json", encoding="utf-8", errors="replace"):
    e = json.loads(line)
    p = e["path"][5:] if e["path"].startswith("ROOT/") else e["path"]
    if e["orphan"]:
        ours_orphans.append(p)
        continue
    if private(p):
        ours_rest.append(p)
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
    p = unicodedata.normalize("NFC", p)  # HFS+ stores names decomposed; ours and the list are NFC
    words = meta.split()
    # "r/r": the type the entry gives, then the record's; "-" where unknown.
    named, _, inode = words[0].partition("/")
    kind = named if named != "-" else inode
    if p.startswith("$") or private(p):
        fls_extra.append(p)  # the special files, $OrphanFiles, the private folder
        continue
    gone = "*" in words
    if kind == "d":
        k = "deleted_dir" if gone else "dir"
    elif kind == "r":
        k = "deleted" if gone else "file"
    else:
        fls_extra.append(p)
        continue
    fls[k].add(p)
    fls_all.append((k, p))
show = 4
def ex(s, n=show):
    return "; ".join(sorted(s)[:n])
def report(what, kind):
    t, o, f = truth[kind], ours[kind], fls[kind]
    whole = {p for p in t if kept[(kind, p)] != "gone"}
    line, notes = f"   {what}: made {len(t)}", []
    if kind.startswith("deleted"):
        by = collections.Counter(kept[(kind, p)] for p in t)
        line += f" ({len(whole)} left whole: {by['freed']} in freed leaves, {by['free']} in free space"
        line += f", {by['thread']} as a thread record)" if kind == "deleted_dir" else ")"
    for name, got in (("quillmarsh-cli", o), ("fls", f)):
        line += f", {name} finds {len(got & t)}"
        if kind.startswith("deleted"):
            line += f" ({len(got & whole)} of those left whole, {len(got - t)} other)"
        else:
            line += f" ({len(got - t)} other)"
        lost = (whole if kind.startswith("deleted") else t) - got
        if lost and got:
            notes.append(f"     {name} misses {len(lost)}" + (" left whole" if kind.startswith("deleted") else "")
                         + f", e.g. {ex(lost)}")
        if got - t:
            notes.append(f"     {name} other, e.g. {ex(got - t)}")
    print("\n".join([line] + notes))
report("files", "file")
report("folders", "dir")
report("deleted files", "deleted")
report("deleted folders", "deleted_dir")
for what, kind in (("files", "file"), ("deleted files", "deleted")):
    checked = ours[kind] & truth[kind]
    wrong = sorted(p for p in checked if ours_sizes[(kind, p)] != sizes[(kind, p)])
    if wrong:
        print(f"   quillmarsh-cli gives {len(wrong)} of {len(checked)} {what} a wrong size, e.g. "
              + "; ".join(f"{p} ({ours_sizes[(kind, p)]}, not {sizes[(kind, p)]})" for p in wrong[:show]))
    else:
        print(f"   quillmarsh-cli sizes of the {len(checked)} {what} it finds: all right")
for a, b in (("quillmarsh-cli", "fls"), ("fls", "quillmarsh-cli")):
    mine, theirs = (ours, fls) if a == "quillmarsh-cli" else (fls, ours)
    for what, kind in (("live files", "file"), ("deleted files", "deleted")):
        only = mine[kind] - theirs[kind]
        print(f"   {what} only in {a}: {len(only)}" + (f", e.g. {ex(only, 2)}" if only else ""))
for name, entries in (("quillmarsh-cli", ours_all), ("fls", fls_all)):
    twice = {e: n for e, n in collections.Counter(entries).items() if n > 1}
    if twice:
        print(f"   {name} lists {len(twice)} entries more than once, e.g. "
              + "; ".join(f"{k} {p} ({n}x)" for (k, p), n in sorted(twice.items())[:show]))
fls_orphans = [p for p in fls_extra if p.startswith("$OrphanFiles/")]
print(f"   deleted entries without a known folder: quillmarsh-cli {len(ours_orphans)} (under ORPHAN ENTRY)"
      + (f", e.g. {ex(ours_orphans)}" if ours_orphans else "")
      + f"; fls {len(fls_orphans)} (under $OrphanFiles)" + (f", e.g. {ex(fls_orphans)}" if fls_orphans else ""))
def shown(p):
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in p)
rest_fls = [p for p in fls_extra if not p.startswith("$OrphanFiles/")]
def entries(n):
    return f"{n} entr{'y' if n == 1 else 'ies'}"
print(f"   not compared: quillmarsh-cli {entries(len(ours_rest))}"
      + (f" ({'; '.join(shown(p) for p in ours_rest[:show])})" if ours_rest else "")
      + f", fls {entries(len(rest_fls))}"
      + (f" ({'; '.join(shown(p) for p in rest_fls[:8])})" if rest_fls else ""))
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
  read -r t m < <(measure "$cli" list --gpt --volume "$row" disk.img)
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
