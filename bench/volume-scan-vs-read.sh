#!/usr/bin/env bash
# Times the advanced volume scan (`quillmarsh-cli volumes --advanced
# --no-skip`, which reads and tests every sector) against reading the same
# file sequentially with cat, on a raw disk of QM_BENCH_GIB GiB (default 2)
# filled with random data and a few boot sectors. Both run once to warm the
# page cache, then 3 rounds each, alternating; the medians and the ratio
# scan/read are printed. The goal is a ratio of at most 1.25.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$root/build/cli/quillmarsh-cli
gib=${QM_BENCH_GIB:-2}
rounds=${QM_BENCH_ROUNDS:-3}
[[ -x $cli ]] || { echo "volume-scan-vs-read: $cli is missing; run ./test first" >&2; exit 2; }

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "== making a $gib GiB raw disk of random data in $work"
head -c $((gib * 1024 * 1024 * 1024)) /dev/urandom > disk.raw
# A few boot sectors from the fixture disk, so the scan has something to find.
tar -xJf "$root/tests/fixtures/volumes.tar.xz" mbr.vdi
"$cli" export mbr.vdi -o mbr.raw >/dev/null 2>&1
for s in 2048 38912 149504 184320; do
  dd if=mbr.raw of=disk.raw bs=512 skip="$s" seek=$((s * 7)) count=1 conv=notrunc status=none
done
rm -f mbr.raw mbr.vdi

now() { date +%s.%N; }
scan() { "$cli" volumes --advanced --no-skip disk.raw >/dev/null 2>&1; }
readall() { cat disk.raw >/dev/null; }
scan; readall
found=$("$cli" volumes --advanced --no-skip disk.raw 2>/dev/null | tail -n +2 | wc -l)
echo "   the scan finds $found volumes (4 planted, plus what random data happens to look like)"
scans=() reads=()
for ((i = 1; i <= rounds; i++)); do
  t0=$(now); scan; t1=$(now); readall; t2=$(now)
  scans+=("$(echo "$t1 - $t0" | bc)") reads+=("$(echo "$t2 - $t1" | bc)")
  printf '   round %d: scan %.3f s, cat %.3f s\n' "$i" "${scans[-1]}" "${reads[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(((${#@} + 1) / 2))p"; }
ms=$(median "${scans[@]}") mr=$(median "${reads[@]}")
printf '\nmedian of %d rounds, %d GiB: scan %.3f s, cat %.3f s, scan/read %.2f\n' "$rounds" "$gib" "$ms" "$mr" \
  "$(echo "$ms / $mr" | bc -l)"
