#!/usr/bin/env bash
# Times `quillmarsh-cli list` on large ext volumes of several layouts against
# The Sleuth Kit's `fls -r -p` on the same raw disks. Each disk holds one MBR
# partition at sector 2048 (type 0x83) with an ext volume made with Debian
# 12's mke2fs defaults (4 KiB blocks, 256-byte inodes; for ext4 64bit,
# extents, flex_bg, metadata_csum, a journal) and QM_BENCH_FILES files
# (default 100000). The layouts (QM_BENCH_LAYOUTS picks some, in order):
#
#   mke2fs-d  the mixed tree (below) copied in with `mke2fs -t ext4 -d` and
#             nothing more: directories unindexed, inodes in the order of
#             the copy
#   thinned   the same, then `e2fsck -D` indexes the large directories
#             (hashed b-trees), and `debugfs -w` writes three files into a
#             thousand one-block holes each and deletes about 5 % of the
#             files and ten subfolders with everything in them
#   htree     the files in twenty folders of 5,000 each, indexed by
#             `e2fsck -D`: names come in hash order, their inodes all over
#             the folder's stretch of the tables (mke2fs -d takes time
#             that grows with the square of a folder's files)
#   deep      the files spread over a tree of folders 13 levels deep, each
#             with two subfolders (8,191 folders)
#   kernel    the mixed tree copied in by the kernel (`mount -o loop`, as
#             root only; skipped otherwise), then 5 % of the files deleted
#             there: the kernel's own placement, indexes and deletions
#   ext3      the mixed tree with `mke2fs -t ext3 -d`: block maps, a journal
#   ext2      the same with `mke2fs -t ext2 -d`
#
# The mixed tree: 100 folders, each with four subfolders and a sub-subfolder
# in each of those. Folder and file names are long, many not ASCII (accents,
# CJK, an emoji), a few near the limit of 255 bytes; most files hold 0-2 KiB,
# one in twenty several blocks, four are 16 MiB, five are sparse (an extent
# tree with an index level); beside them a scratch folder of 2,048 one-block
# files. In the thinned layout debugfs deletes every other scratch file and
# writes three files into the holes (over a hundred pieces each), then
# deletes; it deletes as the kernel does, except that it leaves a deleted
# file's size and extents in its inode.
#
# For each layout both tools run once untimed (to warm the page cache, and to
# compare their listings with each other and with the list of files the
# volume was made with, sizes included for ours), then QM_BENCH_ROUNDS rounds
# each (default 3), alternating; every round prints wall time and peak
# resident memory, then the medians and the ratio ours/fls. The goal is
# ours/fls at most 0.5 on every layout; the table at the end says per layout
# whether it is met, and the script exits with status 1 when it is not met on
# one of them. Everything lives in a temporary folder under /tmp that is
# removed at exit; QM_BENCH_KEEP=FOLDER keeps each layout's disk there as
# LAYOUT.img.
#
# Needs fls (package sleuthkit), mke2fs, e2fsck and debugfs (e2fsprogs),
# sfdisk (fdisk), python3, bc and GNU time (time); when run as root (or with
# password-less sudo) it installs the missing ones with apt-get.
# QM_CLI runs another build of quillmarsh-cli than build/cli/quillmarsh-cli.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${QM_CLI:-$root/build/cli/quillmarsh-cli}
files=${QM_BENCH_FILES:-100000}
rounds=${QM_BENCH_ROUNDS:-3}
layouts=${QM_BENCH_LAYOUTS:-mke2fs-d thinned htree deep kernel ext3 ext2}
keep=${QM_BENCH_KEEP:-}
me=ext4-list-vs-fls

[[ -x $cli ]] || { echo "$me: $cli is missing; run ./test first to build it" >&2; exit 2; }
(( files >= 100000 )) || { echo "$me: QM_BENCH_FILES must be at least 100000" >&2; exit 2; }
for l in $layouts; do
  case $l in
    mke2fs-d | thinned | htree | deep | kernel | ext3 | ext2) ;;
    *) echo "$me: unknown layout $l (mke2fs-d thinned htree deep kernel ext3 ext2)" >&2; exit 2 ;;
  esac
done
if [[ -n $keep ]]; then
  mkdir -p "$keep" && keep=$(cd "$keep" && pwd)
fi
cli=$(cd "$(dirname "$cli")" && pwd)/$(basename "$cli")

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
need mke2fs e2fsprogs
need e2fsck e2fsprogs
need debugfs e2fsprogs
need sfdisk fdisk
need python3 python3
need bc bc
[[ -x /usr/bin/time ]] || need /usr/bin/time time
if locale -a 2>/dev/null | grep -qix 'c\.utf-\?8'; then
  export LC_ALL=C.UTF-8
fi

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
mounted=
cleanup() {
  [[ -n $mounted ]] && umount "$mounted" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Debian 12's /etc/mke2fs.conf as far as an ext volume of this size reads
# it, so that the volume is the same where the local file asks for other
# features (newer e2fsprogs add orphan_file, for one).
cat > mke2fs.conf <<'EOF'
[defaults]
	base_features = sparse_super,large_file,filetype,resize_inode,dir_index,ext_attr
	default_mntopts = acl,user_xattr
	enable_periodic_fsck = 0
	blocksize = 4096
	inode_size = 256
	inode_ratio = 16384

[fs_types]
	ext3 = {
		features = has_journal
	}
	ext4 = {
		features = has_journal,extent,huge_file,flex_bg,metadata_csum,64bit,dir_nlink,extra_isize
	}
EOF
export MKE2FS_CONFIG=$work/mke2fs.conf
start=2048

cat > populate.py <<'EOF'
# populate.py TREE FILES MANIFEST
# Makes the host tree that mke2fs -d copies in, and the two debugfs batches:
# fragment.cmd (deletes every other scratch file, leaving one-block holes,
# and writes the fragmented files into them) and delete.cmd (the deletions).
# MANIFEST gets what the volume should list once both have run.
import os, random, sys
top, total, manifest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
folders = 100
per = total // folders
tree = []  # (relative path, size, kind): kind "plain", "large" or "sparse"
dirs = []
dead_trees = []  # subfolders removed with everything in them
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
    for j in range(n):
        if j == 1 and i % 25 == 0:
            tree.append((f"{d}/Backup {i:03d} – full copy.tar", 16 << 20, "large"))
            continue
        if j == 2 and i % 20 == 5:
            tree.append((f"{d}/Disk image {i:03d}, sparse.vhd", 8 << 20, "sparse"))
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
            name = "a very long name " * 14 + f"{j}.txt"  # about 245 bytes
        elif j % 499 == 250:
            name = "Überlänge, 日本語 " * 10 + f"{j}.txt"  # about 238 bytes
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
        tree.append((f"{where}/{name}", size, "plain"))
# Scratch files of one block each; every other one is deleted before the
# fragmented files are written, which then take these holes one or two
# blocks at a time.
scratch = "Scratch – Füllmaterial"
frag_dir = "Fragmented, written into the holes"
dirs += [scratch, frag_dir]
scratch_files = [(f"{scratch}/filler {k:04d}.tmp", 4096) for k in range(2048)]
frag_files = [(f"{frag_dir}/Fragmented {k}, written block by block.bin", (1 << 20) + 1234 * k)
              for k in range(3)]

# Text, so that no file is all zeros: mke2fs -d stores a zero block as a hole.
block = ((bytes(range(32, 127)) + b"\n") * 683)[:64 << 10]
def fill(path, size, kind):
    with open(path, "wb") as f:
        if kind == "sparse":  # 4 KiB of data every 128 KiB
            for at in range(0, size, 128 << 10):
                f.seek(at)
                f.write(block[:4096])
            f.truncate(size)
        else:
            for at in range(0, size, len(block)):
                f.write(block[:min(len(block), size - at)])

for d in dirs:
    os.makedirs(os.path.join(top, d))
for path, size, kind in tree:
    fill(os.path.join(top, path), size, kind)
for path, size in scratch_files:
    fill(os.path.join(top, path), size, "plain")
os.makedirs("frag")
for k, (path, size) in enumerate(frag_files):
    fill(f"frag/{k}.bin", size, "plain")

def hash_pick(path):
    h = 0
    for c in path.encode():
        h = (h * 131 + c) & 0xFFFFFFFF
    return h % 20 == 7

def in_dead_tree(path):
    return any(path.startswith(t + "/") for t in dead_trees)

def q(path):  # a debugfs argument; no name here holds a double quote
    return f'"/{path}"'

dead_scratch = scratch_files[1::2]
with open("fragment.cmd", "w", encoding="utf-8") as out:
    for path, _ in dead_scratch:
        out.write(f"rm {q(path)}\n")
    out.write(f"cd {q(frag_dir)}\n")
    for k, (path, _) in enumerate(frag_files):
        out.write(f'write frag/{k}.bin "{path.rsplit("/", 1)[1]}"\n')

alive, dead = [], []
singles = []
for path, size, kind in tree:
    if in_dead_tree(path):
        dead.append((path, size))
    elif kind == "plain" and hash_pick(path):
        dead.append((path, size))
        singles.append(path)
    else:
        alive.append((path, size))
gone_dirs = {d for d in dirs if d in dead_trees or in_dead_tree(d)}
with open("delete.cmd", "w", encoding="utf-8") as out:
    for path in singles:
        out.write(f"rm {q(path)}\n")
    # A removed subfolder: the files of its sub-subfolder, that folder, then
    # its own files and itself, so that every deleted folder holds deleted
    # entries.
    for t in dead_trees:
        for d in sorted((d for d in gone_dirs if d.startswith(t + "/")), key=len, reverse=True) + [t]:
            for path, _, _ in tree:
                if path.rsplit("/", 1)[0] == d:
                    out.write(f"rm {q(path)}\n")
            out.write(f"rmdir {q(d)}\n")

with open(manifest, "w", encoding="utf-8") as out:
    for p, size in alive + [f for f in scratch_files if f not in dead_scratch] + frag_files:
        out.write(f"file\t{p}\t{size}\n")
    for p, size in dead + dead_scratch:
        out.write(f"deleted\t{p}\t{size}\n")
    for d in dirs + ["lost+found"]:
        out.write(f"{'deleted_dir' if d in gone_dirs else 'dir'}\t{d}\t0\n")
print(f"   {len(tree)} files in {len(dirs) - 2} folders, {len(scratch_files)} scratch files"
      f" and {len(frag_files)} to fragment; {len(alive)} will stay, {len(dead)} be deleted"
      f" ({len(dead) - len(singles)} with {len(dead_trees)} subfolders)")
EOF

cat > trees.py <<'EOF'
# trees.py KIND TREE FILES: the host trees of the htree and deep layouts.
# Small files (0-2 KiB of text, one in twenty 4-24 KiB) with names of the
# mixed tree's kinds.
import os, random, sys
kind, top, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
block = ((bytes(range(32, 127)) + b"\n") * 683)[:64 << 10]
def name(j):
    if j % 97 == 0:
        return f"résumé ü 日本 {j}.txt"
    if j % 89 == 5:
        return f"🦆 duck notes, Ærø {j}.txt"
    if j % 50 == 1:
        return f"A rather long file name, with spaces and commas {j} - Copy (2).docx"
    if j % 499 == 7:
        return "a very long name " * 14 + f"{j}.txt"
    if j % 7 == 2:
        return f"Report {j} for Customer, final.txt"
    return f"f{j:06d}.{('txt', 'dat', 'log', 'bin')[j % 4]}"
if kind == "htree":
    folders = [f"Big folder {k} – {total // 20} files" for k in range(20)]
else:  # deep: a binary tree of folders, 13 levels
    folders, level = [], [""]
    for depth in range(13):
        nxt = []
        for parent in level:
            for b in range(2 if depth else 1):
                d = f"{parent}/level {depth}, branch {b} – Ordner" if parent else f"Top {b} – deep tree"
                folders.append(d)
                nxt.append(d)
        level = nxt
for d in folders:
    os.makedirs(os.path.join(top, d))
rnd = random.Random(1)
for j in range(total):
    d = folders[j % len(folders)]
    size = rnd.randint(4096, 6 * 4096) if j % 20 == 3 else rnd.randint(0, 2048)
    with open(os.path.join(top, d, name(j)), "wb") as f:
        f.write(block[:size])
print(f"   {total} files in {len(folders)} folders")
EOF

cat > walk.py <<'EOF'
# walk.py TREE MANIFEST [MOUNT]: the list of what a host tree holds, as
# compare.py reads it. With MOUNT (the tree copied there) deletes about 5 %
# of the files there first; the kernel leaves them size 0.
import os, sys
top, manifest = sys.argv[1], sys.argv[2]
mount = sys.argv[3] if len(sys.argv) > 3 else None
def pick(path):
    h = 0
    for c in path.encode():
        h = (h * 131 + c) & 0xFFFFFFFF
    return h % 20 == 7
lines, deleted = ["dir\tlost+found\t0"], 0
for here, dirs, names in os.walk(top):
    rel = os.path.relpath(here, top)
    for d in dirs:
        lines.append(f"dir\t{os.path.normpath(os.path.join(rel, d))}\t0")
    for n in names:
        p = os.path.normpath(os.path.join(rel, n))
        if mount and pick(p):
            os.remove(os.path.join(mount, p))
            lines.append(f"deleted\t{p}\t0")
            deleted += 1
        else:
            lines.append(f"file\t{p}\t{os.path.getsize(os.path.join(here, n))}")
with open(manifest, "w", encoding="utf-8") as out:
    out.write("\n".join(lines) + "\n")
if mount:
    print(f"   deleted {deleted} files through the kernel")
EOF

# debugfs reports a failed command on stderr and goes on; anything there but
# its banner is an error.
run_debugfs() {  # command-file what
  debugfs -w -f "$1" part.img >"$1.log" 2>"$1.err" || true
  if grep -v '^debugfs [0-9]' "$1.err" | grep -q .; then
    grep -v '^debugfs [0-9]' "$1.err" | head -n 5 >&2
    echo "$me: debugfs failed at $2" >&2
    exit 1
  fi
}

# Volume size: one inode per 16 KiB is the default, so 20 KiB per file and
# folder plus 256 MiB for the journal, the 16 MiB files and room to spare.
# The data of the files takes about a fifth of it.
volume_mib() {  # entries
  echo $(( (($1 + 4096) * 20 / 1024 + 256 + 63) / 64 * 64 ))
}

mkfs() {  # type tree entries
  local mib
  mib=$(volume_mib "$3")
  truncate -s $((mib * 1024 * 1024)) part.img
  local t0=$(date +%s)
  mke2fs -q -F -t "$1" -L qm-bench ${2:+-d "$2"} part.img >mkfs.log 2>&1 ||
    { cat mkfs.log >&2; echo "$me: mke2fs failed" >&2; exit 1; }
  echo "   $mib MiB $1 volume, mke2fs${2:+ -d} in $(( $(date +%s) - t0 )) s;" \
    "$(dumpe2fs -h part.img 2>/dev/null | grep -i '^filesystem features' | tr -s ' ')"
}

index_folders() {
  local t0=$(date +%s)
  e2fsck -fyD part.img >fsck-index.log 2>&1 || (( $? == 1 )) ||
    { cat fsck-index.log >&2; echo "$me: e2fsck -D failed" >&2; exit 1; }
  echo "   e2fsck -D (index the directories) in $(( $(date +%s) - t0 )) s"
}

check_volume() {
  e2fsck -fn part.img >fsck.log 2>&1 ||
    { tail -n 20 fsck.log >&2; echo "$me: e2fsck finds the volume damaged" >&2; exit 1; }
}

have_mixed=
mixed_tree() {  # the host tree, its debugfs batches and the thinned layout's list
  [[ -n $have_mixed ]] && return 0
  mkdir mixed
  local t0=$(date +%s)
  python3 populate.py mixed "$files" thinned-manifest.txt
  python3 walk.py mixed mixed-manifest.txt
  mixed_entries=$(wc -l < mixed-manifest.txt)
  echo "   host tree made in $(( $(date +%s) - t0 )) s"
  have_mixed=1
}

make_layout() {  # layout: leaves part.img and manifest.txt
  case $1 in
    mke2fs-d | ext3 | ext2)
      mixed_tree
      local type=ext4
      [[ $1 == ext[23] ]] && type=$1
      mkfs "$type" mixed "$mixed_entries"
      cp mixed-manifest.txt manifest.txt
      ;;
    thinned)
      mixed_tree
      mkfs ext4 mixed "$mixed_entries"
      index_folders
      local t0=$(date +%s)
      run_debugfs fragment.cmd "the fragmented files"
      read -r n depth < <(debugfs -R "ex \"/Fragmented, written into the holes/Fragmented 0, written block by block.bin\"" part.img 2>/dev/null |
        awk 'NR > 1 && $1 ~ /^[0-9]+\/$/ { d = $2 + 0; if (d > depth) depth = d; if ($1 + 0 == $2 + 0) n++ }
             END { print n + 0, depth + 0 }')
      echo "   fragmented files written in $(( $(date +%s) - t0 )) s; the first has $n extents (tree depth $depth)"
      t0=$(date +%s)
      run_debugfs delete.cmd "the deletions"
      echo "   deleted with debugfs in $(( $(date +%s) - t0 )) s"
      cp thinned-manifest.txt manifest.txt
      ;;
    htree | deep)
      rm -rf tree && mkdir tree
      python3 trees.py "$1" tree "$files"
      python3 walk.py tree manifest.txt
      mkfs ext4 tree "$(wc -l < manifest.txt)"
      [[ $1 == htree ]] && index_folders
      rm -rf tree
      ;;
    kernel)
      mixed_tree
      mkfs ext4 "" "$mixed_entries"
      mkdir -p mnt
      mount -o loop part.img mnt
      mounted=$work/mnt
      local t0=$(date +%s)
      cp -a mixed/. mnt/
      python3 walk.py mixed manifest.txt mnt
      umount mnt
      mounted=
      echo "   copied in through the kernel in $(( $(date +%s) - t0 )) s"
      ;;
  esac
  check_volume
}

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
fls_all, fls_extra, fls_realloc, fls_no_inode = [], [], set(), set()
for line in open("fls.txt", encoding="utf-8", errors="replace"):
    meta, _, p = line.rstrip("\n").partition("\t")
    words = meta.split()
    # "r/r": the type the entry gives, then the inode's; "-" where unknown.
    named, _, inode = words[0].partition("/")
    kind = named if named != "-" else inode
    if p.startswith("$"):
        fls_extra.append(p)  # $OrphanFiles and what is in it
        continue
    gone = "*" in words
    if kind == "d":
        k = "deleted_dir" if gone else "dir"
    elif kind == "r":
        k = "deleted" if gone else "file"
    else:
        fls_extra.append(p)
        continue
    if "(realloc)" in meta:
        fls_realloc.add(p)
    if words[-1] == "0:":
        fls_no_inode.add(p)  # the first record of its block: the inode number was zeroed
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
print(f"   deleted files whose inode a later file took (fls: realloc): {len(fls_realloc & truth['deleted'])},"
      f" whose inode number was zeroed (fls: * 0): {len(fls_no_inode & truth['deleted'])}")
for what, kind in (("files", "file"), ("deleted files", "deleted")):
    checked = ours[kind] & truth[kind] - fls_realloc - fls_no_inode
    wrong = sorted(p for p in checked if ours_sizes[(kind, p)] != sizes[(kind, p)])
    if wrong:
        print(f"   quillmarsh-cli gives {len(wrong)} of {len(checked)} {what} a wrong size, e.g. "
              + "; ".join(f"{p} ({ours_sizes[(kind, p)]}, not {sizes[(kind, p)]})" for p in wrong[:show]))
    else:
        print(f"   quillmarsh-cli sizes of the {len(checked)} {what} it finds"
              + (" (their inode known and not taken again)" if kind == "deleted" else "") + ": all right")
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
# Deleted inodes no name points to: ours lists them as ORPHAN ENTRY/#N, fls
# as $OrphanFiles/OrphanFile-N.
ours_lost = {p.rpartition("#")[2] for p in ours_orphans if "/#" in p}
fls_lost = {p.rpartition("-")[2] for p in fls_extra if p.startswith("$OrphanFiles/OrphanFile-")}
print(f"   deleted inodes no name points to: quillmarsh-cli {len(ours_lost)} (under ORPHAN ENTRY),"
      f" fls {len(fls_lost)} (under $OrphanFiles), {len(ours_lost & fls_lost)} in both")
for name, only in (("quillmarsh-cli", ours_lost - fls_lost), ("fls", fls_lost - ours_lost)):
    if only:
        print(f"     only in {name}: inodes {', '.join(sorted(only, key=int)[:8])}")
rest_ours = [p for p in ours_orphans if "/#" not in p and p != "ORPHAN ENTRY"]
rest_fls = [p for p in fls_extra if not p.startswith("$OrphanFiles")]
if rest_ours or rest_fls:
    print(f"   not compared: quillmarsh-cli {len(rest_ours)} other orphan entries"
          + (f" ({ex(rest_ours)})" if rest_ours else "")
          + f", fls {len(rest_fls)} other entries" + (f" ({ex(rest_fls)})" if rest_fls else ""))
EOF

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

median() { printf '%s\n' "$@" | sort -g | sed -n "$(((${#@} + 1) / 2))p"; }
summary=() failed=0

run_layout() {  # layout
  local layout=$1
  echo "== layout $layout: making the volume in $work"
  make_layout "$layout"
  truncate -s 0 disk.img
  truncate -s $(( $(stat -c %s part.img) + 1024 * 1024 + start * 512 )) disk.img
  echo "start=$start, size=$(( $(stat -c %s part.img) / 512 )), type=83" | sfdisk -q disk.img >/dev/null
  dd if=part.img of=disk.img bs=1M seek=$((start * 512)) oflag=seek_bytes conv=sparse,notrunc status=none
  rm -f part.img
  echo "   in an MBR disk at sector $start, $(du -k disk.img | cut -f1) KiB stored"

  row=$("$cli" volumes disk.img 2>/dev/null |
    awk -v s=$start 'NR > 1 && tolower($2) ~ /^ext/ && $NF == s { print $1; exit }')
  [[ -n $row ]] || { echo "$me: quillmarsh-cli volumes does not show the volume at sector $start" >&2; exit 1; }

  echo "   first runs (untimed, warm the page cache) and the listings compared"
  "$cli" list --volume "$row" disk.img > ours.txt 2>ours.err ||
    { echo "$me: quillmarsh-cli list failed:" >&2; tail -n 5 ours.err >&2; exit 1; }
  "$cli" list --volume "$row" disk.img --json > ours.json 2>/dev/null
  fls -r -p -o "$start" disk.img > fls.txt 2>fls.err ||
    { echo "$me: fls failed:" >&2; tail -n 5 fls.err >&2; exit 1; }
  echo "   lines: quillmarsh-cli list $(wc -l < ours.txt), fls -r -p $(wc -l < fls.txt)"
  python3 compare.py

  echo "   $rounds timed rounds"
  local ts_ours=() ts_fls=() mem_ours=0 mem_fls=0 t m t2 m2
  for ((i = 1; i <= rounds; i++)); do
    read -r t m < <(measure "$cli" list --volume "$row" disk.img)
    ts_ours+=("$t"); (( m > mem_ours )) && mem_ours=$m
    read -r t2 m2 < <(measure fls -r -p -o "$start" disk.img)
    ts_fls+=("$t2"); (( m2 > mem_fls )) && mem_fls=$m2
    printf '   round %d: quillmarsh-cli %.3f s %4d MiB, fls %.3f s %4d MiB\n' \
      "$i" "$t" $((m / 1024)) "$t2" $((m2 / 1024))
  done
  local mo mf ratio met
  mo=$(median "${ts_ours[@]}") mf=$(median "${ts_fls[@]}")
  ratio=$(echo "$mo / $mf" | bc -l)
  met=met
  (( $(echo "$ratio <= 0.5" | bc -l) )) || { met="not met"; failed=1; }
  printf '   median of %d rounds: quillmarsh-cli %.3f s, fls %.3f s, ours/fls %.2f (goal: at most 0.50, %s)\n' \
    "$rounds" "$mo" "$mf" "$ratio" "$met"
  summary+=("$(printf '%-9s %8d %7.3f s %7.3f s %6.2f %6.1f MiB %6.1f MiB  %s' "$layout" \
    "$(grep -c . ours.txt)" "$mo" "$mf" "$ratio" "$(echo "$mem_ours / 1024" | bc -l)" \
    "$(echo "$mem_fls / 1024" | bc -l)" "$met")")
  if [[ -n $keep ]]; then
    mv disk.img "$keep/$layout.img"
  else
    rm -f disk.img
  fi
}

for layout in $layouts; do
  if [[ $layout == kernel && $(id -u) != 0 ]]; then
    echo "== layout kernel: skipped (mounting needs root)"
    summary+=("$(printf '%-9s skipped: mounting needs root' kernel)")
    continue
  fi
  run_layout "$layout"
done

printf '\n%d files a layout, median of %d rounds; the goal is ours/fls at most 0.50 on every layout\n' "$files" "$rounds"
printf '%-9s %8s %9s %9s %6s %10s %10s  %s\n' layout entries ours fls ratio "ours mem" "fls mem" goal
printf '%s\n' "${summary[@]}"
exit $failed
