#!/usr/bin/env bash
# Times `quillmarsh-cli carve` (raw recovery by signatures, default settings)
# against PhotoRec on the same raw volume, and counts the planted files each
# gives back byte for byte. The volume is QM_BENCH_MIB MiB (default 1024) of
# seeded random noise, every byte written (nothing sparse), with
# QM_BENCH_FILES files (default 520, at least 500) planted on sector
# boundaries by scripts/plant_files.py: JPEG (cjpeg), PNG, PDF and ZIP in
# equal numbers, shuffled, with stretches of noise between them and one file
# in five right after the one before. No sector of the noise starts with a
# start signature of our default settings. Beside the plain forms, as real
# files often are: JPEGs progressive or with an EXIF thumbnail (a second
# JPEG inside the first), PDFs with an end of line after %%EOF (LF or CR LF)
# or with an incremental update (two %%EOF), ZIPs of many members; the
# manifest gives each file's form, and the counts are shown per form.
#
# PhotoRec runs without its menus (/cmd) on the whole image (no partition
# table: one "Unknown" partition over the whole disk) with every file type
# off but jpg, png, pdf and zip, and keeps corrupted files
# (keep_corrupted_file), so that it is not asked to drop what it cannot
# check. Ours runs with the default FileSetting.txt over --custom
# 0:LAST:RAW. Each tool's output files are hashed and matched with the
# manifest.
#
# Both tools run once untimed (to warm the page cache, and to count and
# compare what they give back), then QM_BENCH_ROUNDS rounds each (default
# 3), alternating, each into a new folder that is removed after; every
# round prints wall time and peak resident memory (GNU time), then the
# medians and the ratio ours/photorec. The goal: at least as many files
# byte-exact as PhotoRec, in no more of its time (ratio at most 1).
# Everything lives in a temporary folder under /tmp that is removed at exit
# (about 1.2 GiB: the volume and the files each tool writes).
#
# Needs photorec (package testdisk), cjpeg (libjpeg-turbo-progs), python3,
# bc and GNU time (time); when run as root (or with password-less sudo) it
# installs the missing ones with apt-get. QM_CLI runs another build of
# quillmarsh-cli than build/cli/quillmarsh-cli; QM_BENCH_SEED picks another
# volume.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${QM_CLI:-$root/build/cli/quillmarsh-cli}
files=${QM_BENCH_FILES:-520}
rounds=${QM_BENCH_ROUNDS:-3}
mib=${QM_BENCH_MIB:-1024}
seed=${QM_BENCH_SEED:-7}
me=carve-vs-photorec

[[ -x $cli ]] || { echo "$me: $cli is missing; run ./test first to build it" >&2; exit 2; }
(( files >= 500 )) || { echo "$me: QM_BENCH_FILES must be at least 500" >&2; exit 2; }
(( mib >= 256 )) || { echo "$me: QM_BENCH_MIB must be at least 256" >&2; exit 2; }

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
need photorec testdisk
need cjpeg libjpeg-turbo-progs
need python3 python3
need bc bc
[[ -x /usr/bin/time ]] || need /usr/bin/time time

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== planting $files files in a $mib MiB volume of noise in $work"
t0=$(date +%s)
python3 "$root/scripts/plant_files.py" disk.img manifest.tsv --size "${mib}M" --count "$files" \
  --seed "$seed" --types jpg,png,pdf,zip --variants | sed 's/^/   /'
echo "   made in $(( $(date +%s) - t0 )) s; $(du -k disk.img | cut -f1) KiB stored"
last=$(( mib * 2048 - 1 ))
photorec_cmd=options,keep_corrupted_file,fileopt,everything,disable,jpg,enable,png,enable,pdf,enable,zip,enable,search

ours() {  # output folder
  "$cli" carve disk.img --custom "0:$last:RAW" -o "$1"
}
theirs() {  # output folder: PhotoRec makes recup.1, recup.2, ... in it
  mkdir -p "$1"
  photorec /log /d "$1/recup" /cmd disk.img "$photorec_cmd"
}

echo "== first runs (untimed, warm the page cache) and what they give back"
ours first-ours > ours.tsv 2>ours.err || { echo "$me: quillmarsh-cli carve failed:" >&2; tail -n 5 ours.err >&2; exit 1; }
theirs first-photorec > photorec.out 2>&1 </dev/null ||
  { echo "$me: photorec failed:" >&2; tail -n 5 photorec.out >&2; exit 1; }
grep -m1 -i 'PhotoRec [0-9]' photorec.log | sed 's/^/   /' || true

cat > compare.py <<'EOF'
# Hashes every file each tool wrote and matches them with the manifest.
import collections, hashlib, os, re, sys
rows = []
for line in open("manifest.tsv"):
    if line.startswith("#"):
        continue
    off, length, kind, sha, note = line.rstrip("\n").split("\t")
    rows.append((int(off), int(length), kind, sha, note))
by_sha = {r[3]: r for r in rows}

def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def walk(top):
    for d, _, names in os.walk(top):
        for n in names:
            yield os.path.join(d, n)

# Ours: "category name start length path" per line. PhotoRec: in recup.N,
# beside report.xml, f<sector>[_<a name from inside the file>].ext (the
# sector where the file starts), b<sector>... for a file it kept though it
# found it broken, and t<sector>.jpg for a JPEG's thumbnail taken out.
ours_at, ours_hashes, ours_count = {}, set(), 0
for line in open("ours.tsv", encoding="utf-8", errors="replace"):
    cat, name, start, length, path = line.rstrip("\n").split("\t")
    ours_count += 1
    h = digest(path) if path != "not saved" else ""
    ours_hashes.add(h)
    ours_at[int(start)] = (int(length), h)
pr_at, pr_hashes, pr_count = {}, set(), 0
for path in walk("first-photorec"):
    if os.path.basename(path) == "report.xml":
        continue
    pr_count += 1
    h = digest(path)
    pr_hashes.add(h)
    m = re.match(r"[fb](\d+)", os.path.basename(path))
    if m:
        pr_at[int(m.group(1)) * 512] = (os.path.getsize(path), h)

def exact(hashes):
    return {r[3] for r in rows} & hashes

tools = (("quillmarsh-cli", ours_hashes, ours_at, ours_count), ("photorec", pr_hashes, pr_at, pr_count))
print(f"   planted {len(rows)} files; quillmarsh-cli wrote {ours_count} files, photorec {pr_count}")
forms = collections.Counter((r[2], r[4]) for r in rows)
print("   byte-exact, by type and form:   planted  quillmarsh-cli  photorec")
for kind, note in sorted(forms):
    got = [sum(1 for r in rows if r[2] == kind and r[4] == note and r[3] in h) for _, h, _, _ in tools]
    print(f"     {kind} {note:<20} {forms[(kind, note)]:>12} {got[0]:>15} {got[1]:>9}")
counts = [len(exact(h)) for _, h, _, _ in tools]
print(f"   byte-exact in all: quillmarsh-cli {counts[0]}, photorec {counts[1]} of {len(rows)}")
# Why a planted file did not come back: what the tool gave at its offset.
for name, hashes, at, _ in tools:
    missed = [r for r in rows if r[3] not in hashes]
    why = collections.Counter()
    examples = collections.defaultdict(list)
    for off, length, kind, sha, note in missed:
        if off not in at:
            reason = "nothing starts at its offset"
        elif at[off][0] < length:
            reason = "shorter"
        elif at[off][0] > length:
            reason = "longer"
        else:
            reason = "same length, other bytes"
        key = (kind, note, reason)
        why[key] += 1
        got = at.get(off, (None,))[0]
        examples[key].append(f"{off} ({length} bytes" + (f", given {got})" if got is not None else ")"))
    for key in sorted(why):
        kind, note, reason = key
        print(f"   {name} misses {why[key]} {kind} {note}: {reason}, e.g. at {'; '.join(examples[key][:3])}")
with open("counts.txt", "w") as f:
    f.write(f"{counts[0]} {counts[1]} {len(rows)}\n")
EOF
python3 compare.py
read -r exact_ours exact_pr planted < counts.txt
rm -rf first-ours first-photorec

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
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if status:
        sys.exit(f"{sys.argv[1]} exited with status {status}")
    print(f"{t:.3f} {rss.read().split()[-1]}")
EOF
}

echo "== $rounds timed rounds"
ts_ours=() ts_pr=() mem_ours=0 mem_pr=0
for ((i = 1; i <= rounds; i++)); do
  read -r t m < <(measure "$cli" carve disk.img --custom "0:$last:RAW" -o "round-ours")
  rm -rf round-ours
  ts_ours+=("$t"); (( m > mem_ours )) && mem_ours=$m
  mkdir round-photorec
  read -r t2 m2 < <(measure photorec /log /d round-photorec/recup /cmd disk.img "$photorec_cmd")
  rm -rf round-photorec photorec.log
  ts_pr+=("$t2"); (( m2 > mem_pr )) && mem_pr=$m2
  printf '   round %d: quillmarsh-cli %.3f s %4d MiB, photorec %.3f s %4d MiB\n' \
    "$i" "$t" $((m / 1024)) "$t2" $((m2 / 1024))
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(((${#@} + 1) / 2))p"; }
mo=$(median "${ts_ours[@]}") mp=$(median "${ts_pr[@]}")
ratio=$(echo "$mo / $mp" | bc -l)
met=$( (( exact_ours >= exact_pr )) && (( $(echo "$ratio <= 1" | bc -l) )) && echo met || echo "not met")
printf '\nmedian of %d rounds, %d MiB, %d files: quillmarsh-cli %.3f s, photorec %.3f s, ours/photorec %.2f\n' \
  "$rounds" "$mib" "$planted" "$mo" "$mp" "$ratio"
printf 'byte-exact: quillmarsh-cli %d, photorec %d of %d (goal: at least as many as photorec in no more time, %s)\n' \
  "$exact_ours" "$exact_pr" "$planted" "$met"
printf 'peak memory: quillmarsh-cli %.1f MiB, photorec %.1f MiB\n' \
  "$(echo "$mem_ours / 1024" | bc -l)" "$(echo "$mem_pr / 1024" | bc -l)"
