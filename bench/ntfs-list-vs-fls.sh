#!/usr/bin/env bash
# Times `quillmarsh-cli list` on a large NTFS volume against The Sleuth Kit's
# `fls -r -p` on the same raw disk. The disk holds one MBR partition at sector
# 2048 with an NTFS volume of QM_BENCH_FILES files (default 100000) in 100
# folders, some in sub- and sub-subfolders, mostly 0-2 KiB with a few of
# several clusters; after a remount about 3 % of the files and a few whole
# folders are deleted, so the MFT holds deleted records too.
#
# Both tools run once untimed (to warm the page cache, and to compare their
# listings with the list of files the volume was made with), then
# QM_BENCH_ROUNDS rounds each (default 3), alternating; every round prints wall
# time and peak resident memory, then the medians and the ratio ours/fls.
# Everything lives in a temporary folder under /tmp that is removed at exit.
#
# Needs root (or sudo) for the ntfs-3g FUSE mount; installs the packages
# sleuthkit and ntfs-3g with apt-get if fls or mkntfs are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$root/build/cli/quillmarsh-cli
files=${QM_BENCH_FILES:-100000}
rounds=${QM_BENCH_ROUNDS:-3}
me=ntfs-list-vs-fls

[[ -x $cli ]] || { echo "$me: $cli is missing; run ./test first to build it" >&2; exit 2; }
(( files >= 100 )) || { echo "$me: QM_BENCH_FILES must be at least 100" >&2; exit 2; }

if [[ $(id -u) == 0 ]]; then
  asroot=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  asroot=(sudo)
else
  echo "$me: needs root or password-less sudo (for apt-get and the ntfs-3g mount)" >&2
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
need fls sleuthkit
need mkntfs ntfs-3g
need ntfs-3g ntfs-3g
need sfdisk fdisk
need python3 python3
need bc bc

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
mnt=$work/mnt
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then "${asroot[@]}" umount "$mnt" || "${asroot[@]}" umount -l "$mnt" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir "$mnt"

# Volume size: the MFT takes about 1 KiB per file plus the slack mkntfs and
# ntfs-3g leave; data about 1.5 KiB per file on average. 8 KiB per file plus
# 256 MiB is plenty.
vol_mib=$(( (files * 8 / 1024 + 256 + 63) / 64 * 64 ))
start=2048

cat > populate.py <<'EOF'
# populate.py MOUNT FILES MANIFEST create|delete
# Makes (or deletes part of) the same tree for the same FILES, so the
# manifest written at "delete" holds what the volume should list.
import os, random, sys
top, total, manifest, action = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
folders = 100
per = total // folders
tree = []  # (relative path, size)
for i in range(folders):
    d = f"d{i:03d}"
    n = per + (1 if i < total % folders else 0)
    rnd = random.Random(i)
    for j in range(n):
        if j % 25 == 0:
            where = f"{d}/sub{(j // 25) % 4}/deep"
        elif j % 5 == 0:
            where = f"{d}/sub{(j // 5) % 4}"
        else:
            where = d
        if j % 97 == 0:
            name = f"résumé ü 日本 {j}.txt"
        elif j % 50 == 0:
            name = f"A rather long file name, with spaces and commas {j} - Copy (2).docx"
        else:
            name = f"f{j:05d}.{('txt', 'dat', 'log', 'bin')[j % 4]}"
        size = rnd.randint(4096, 6 * 4096) if j % 20 == 3 else rnd.randint(0, 2048)
        tree.append((f"{where}/{name}", size))

def hash_pick(path):
    h = 0
    for c in path.encode():
        h = (h * 131 + c) & 0xFFFFFFFF
    return h % 33 == 7

if action == "create":
    made = set()
    block = bytes(range(256)) * (6 * 4096 // 256 + 1)
    for path, size in tree:
        d = os.path.dirname(path)
        if d not in made:
            os.makedirs(os.path.join(top, d), exist_ok=True)
            made.add(d)
        fd = os.open(os.path.join(top, path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        if size:
            os.write(fd, block[:size])
        os.close(fd)
else:
    alive, dead, dead_dirs = [], [], set()
    for path, size in tree:
        parts = path.split("/")
        in_dead_dir = int(parts[0][1:]) % 10 == 0 and path.startswith(f"{parts[0]}/sub1/deep/")
        if in_dead_dir:
            dead_dirs.add(os.path.dirname(path))
        if in_dead_dir or hash_pick(path):
            os.unlink(os.path.join(top, path))
            dead.append(path)
        else:
            alive.append(path)
    for d in sorted(dead_dirs):
        os.rmdir(os.path.join(top, d))
    with open(manifest, "w", encoding="utf-8") as out:
        for p in alive:
            out.write(f"file\t{p}\n")
        for p in dead:
            out.write(f"deleted\t{p}\n")
    print(f"   {len(alive)} files stay, {len(dead)} deleted, {len(dead_dirs)} folders removed with them")
EOF

echo "== making a $vol_mib MiB NTFS volume with $files files in $work"
truncate -s $((vol_mib * 1024 * 1024)) vol.img
mkntfs -F -Q -s 512 -c 4096 -p $start -H 0 -S 0 -L qm-bench vol.img >mkntfs.log 2>&1 ||
  { cat mkntfs.log >&2; echo "$me: mkntfs failed" >&2; exit 1; }
"${asroot[@]}" ntfs-3g vol.img "$mnt"
t0=$(date +%s)
"${asroot[@]}" python3 populate.py "$mnt" "$files" manifest.txt create
"${asroot[@]}" umount "$mnt"
echo "   created in $(( $(date +%s) - t0 )) s"
echo "== remounting and deleting some of them"
"${asroot[@]}" ntfs-3g vol.img "$mnt"
"${asroot[@]}" python3 populate.py "$mnt" "$files" "$work/manifest.txt" delete
"${asroot[@]}" umount "$mnt"
"${asroot[@]}" chown "$(id -u):$(id -g)" manifest.txt

echo "== putting it into an MBR disk at sector $start"
truncate -s $(( (vol_mib + 1) * 1024 * 1024 + start * 512 )) disk.img
echo "start=$start, size=$((vol_mib * 2048)), type=7" | sfdisk -q disk.img >/dev/null
dd if=vol.img of=disk.img bs=1M seek=$((start * 512)) oflag=seek_bytes conv=sparse,notrunc status=none
rm -f vol.img
echo "   $(du -k disk.img | cut -f1) KiB stored"

row=$("$cli" volumes disk.img 2>/dev/null | awk -v s=$start 'NR > 1 && $2 == "NTFS" && $NF == s { print $1; exit }')
[[ -n $row ]] || { echo "$me: quillmarsh-cli volumes does not show the NTFS volume at sector $start" >&2; exit 1; }
echo "   quillmarsh-cli volumes: row $row"

ours() { "$cli" list disk.img --volume "$row" "$@"; }
theirs() { fls -r -p -o "$start" disk.img; }

echo "== first runs (untimed, warm the page cache) and the listings compared"
ours > ours.txt 2>ours.err || { echo "$me: quillmarsh-cli list failed:" >&2; tail -n 5 ours.err >&2; exit 1; }
ours --json > ours.json 2>/dev/null
theirs > fls.txt 2>fls.err || { echo "$me: fls failed:" >&2; tail -n 5 fls.err >&2; exit 1; }
echo "   lines: quillmarsh-cli list $(wc -l < ours.txt), fls -r -p $(wc -l < fls.txt)"

cat > compare.py <<'EOF'
import json, sys
truth = {"file": set(), "deleted": set()}
for line in open("manifest.txt", encoding="utf-8"):
    kind, path = line.rstrip("\n").split("\t", 1)
    truth[kind].add(path)
ours = {"file": set(), "deleted": set()}
for line in open("ours.json", encoding="utf-8", errors="replace"):
    e = json.loads(line)
    if e["folder"] or e["orphan"]:
        continue
    p = e["path"][5:] if e["path"].startswith("ROOT/") else e["path"]
    ours["deleted" if e["deleted"] else "file"].add(p)
fls = {"file": set(), "deleted": set()}
for line in open("fls.txt", encoding="utf-8", errors="replace"):
    meta, _, p = line.rstrip("\n").partition("\t")
    kind = meta.split()[0]
    if not kind.endswith("/r") or ":" in p.rsplit("/", 1)[-1]:
        continue  # not a file, or a named stream
    fls["deleted" if "*" in meta.split() else "file"].add(p)
show = 5
def report(what, kind):
    t, o, f = truth[kind], ours[kind], fls[kind]
    print(f"   {what}: made {len(t)}, quillmarsh-cli finds {len(o & t)} of them"
          f" ({len(o - t)} other), fls {len(f & t)} ({len(f - t)} other)")
    for name, got in (("quillmarsh-cli", o), ("fls", f)):
        miss = sorted(t - got)
        if miss:
            print(f"     {name} misses {len(miss)}, e.g. " + "; ".join(miss[:show]))
report("files", "file")
report("deleted files", "deleted")
EOF
python3 compare.py

measure() {  # label command...: prints "seconds peak-KiB"
  python3 - "$@" <<'EOF'
import os, subprocess, sys, time
t0 = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
t = time.perf_counter() - t0
if status:
    sys.exit(f"{sys.argv[1]} exited with status {status >> 8}")
print(f"{t:.3f} {usage.ru_maxrss}")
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
