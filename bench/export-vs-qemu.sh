#!/usr/bin/env bash
# Times `quillmarsh-cli export` against `qemu-img convert -O raw` on the same
# images: a 1 GiB raw disk of mixed content (random data, text, explicit
# zeros, small scattered writes and large ranges never written), converted
# by qemu-img to a dynamic VDI, a dynamic VHD and a sparse VMDK.
#
# Each tool runs once untimed per image (to warm the page cache and to check
# that its output is byte for byte the raw disk), then 3 timed rounds,
# alternating; the median wall time of each is reported with the ratio
# ours/qemu. Everything lives in a temporary folder under /tmp that is removed
# at exit.
#
# Environment: QM_BENCH_FORMATS (default "vdi vhd vmdk"),
#              QM_BENCH_ROUNDS (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$root/build/cli/quillmarsh-cli
formats=${QM_BENCH_FORMATS:-vdi vhd vmdk}
rounds=${QM_BENCH_ROUNDS:-3}

if [[ ! -x $cli ]]; then
  echo "export-vs-qemu: $cli is missing; run ./test first to build it" >&2
  exit 2
fi
for tool in qemu-img qemu-io cmp; do
  command -v "$tool" >/dev/null || { echo "export-vs-qemu: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

mib=$((1024 * 1024))
size=$((1024 * mib))

# The raw disk. Ranges are in MiB unless said otherwise; written holds them
# as offset:length in bytes for the VHD below.
echo "== making a $((size / mib)) MiB raw disk in $work"
truncate -s "$size" disk.raw
written=()
put() {  # source offset-bytes length-bytes
  written+=("$2:$3")
  "$1" "$3" | dd of=disk.raw bs=64K seek="$2" oflag=seek_bytes iflag=fullblock conv=notrunc status=none
}
random() { head -c "$1" /dev/urandom; }
text() { { seq -f "%010g Quillmarsh benchmark disk, a line of plain text." 1 $(($1 / 40 + 1)) || true; } | head -c "$1"; }
zeros() { head -c "$1" /dev/zero; }

put text 0 $((1 * mib))
for at in 64 200 400 700 900; do put random $((at * mib)) $((24 * mib)); done
put random $((513 * mib + 4096 * 3)) $((24 * mib))        # not on any block boundary
for at in 128 300 600 1000; do put text $((at * mib)) $((16 * mib)); done
put zeros $((800 * mib)) $((16 * mib))                     # written, but all zeros
# 4 KiB of text every 5 MiB + 12 KiB: many blocks that hold only a little.
for ((at = 2 * mib + 12288; at + 4096 <= size; at += 5 * mib + 12288)); do put text "$at" 4096; done
echo "   $(du -k disk.raw | cut -f1) KiB stored, ${#written[@]} written ranges"

echo "== converting with $(qemu-img --version | head -n 1)"
declare -A image
for f in $formats; do
  case $f in
    vdi)
      qemu-img convert -q -f raw -O vdi disk.raw disk.vdi
      image[vdi]=disk.vdi ;;
    vhd)
      # qemu-img convert would store every block of a VHD; write only what
      # the raw disk holds, so that the dynamic image leaves the rest out.
      qemu-img create -q -f vpc -o subformat=dynamic,force_size=on disk.vhd "$size"
      for r in "${written[@]}"; do
        off=${r%%:*} len=${r##*:}
        dd if=disk.raw of=piece.bin bs=64K skip="$off" count="$len" iflag=skip_bytes,count_bytes status=none
        qemu-io -f vpc disk.vhd -c "write -s piece.bin $off $len" >/dev/null
      done
      rm -f piece.bin
      image[vhd]=disk.vhd ;;
    vmdk)
      qemu-img convert -q -f raw -O vmdk disk.raw disk.vmdk
      image[vmdk]=disk.vmdk ;;
    *)
      echo "export-vs-qemu: unknown format $f" >&2
      exit 2 ;;
  esac
  echo "   ${image[$f]}: $(du -k "${image[$f]}" | cut -f1) KiB"
done

# Runs a command, prints its wall time in milliseconds.
timed() {
  local start end
  start=$(date +%s%N)
  if ! "$@" >/dev/null 2>>errors.log; then
    echo "export-vs-qemu: failed: $*" >&2
    cat errors.log >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
ours() { rm -f out-ours.raw; timed "$cli" export "$1" -o out-ours.raw; }
theirs() { rm -f out-qemu.raw; timed qemu-img convert -O raw "$1" out-qemu.raw; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
seconds() { awk -v ms="$1" 'BEGIN { printf "%.3f s", ms / 1000 }'; }

summary=()
for f in $formats; do
  img=${image[$f]}
  echo "== $img"
  ours "$img" >/dev/null
  theirs "$img" >/dev/null
  cmp disk.raw out-ours.raw || { echo "export-vs-qemu: quillmarsh-cli's export of $img differs from the raw disk" >&2; exit 1; }
  cmp disk.raw out-qemu.raw || { echo "export-vs-qemu: qemu-img's export of $img differs from the raw disk" >&2; exit 1; }
  echo "   both exports are identical to the raw disk"
  a=() b=()
  for ((i = 1; i <= rounds; i++)); do
    a+=("$(ours "$img")")
    b+=("$(theirs "$img")")
    echo "   round $i: quillmarsh $(seconds "${a[-1]}"), qemu-img $(seconds "${b[-1]}")"
  done
  cmp disk.raw out-ours.raw || { echo "export-vs-qemu: quillmarsh-cli's export of $img differs from the raw disk" >&2; exit 1; }
  rm -f out-ours.raw out-qemu.raw
  ma=$(median "${a[@]}") mb=$(median "${b[@]}")
  line=$(printf '%-5s quillmarsh %s   qemu-img %s   ours/qemu %s' "${f^^}" "$(seconds "$ma")" "$(seconds "$mb")" \
    "$(awk -v a="$ma" -v b="$mb" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')")
  summary+=("$line")
done

echo
echo "median of $rounds rounds, $((size / mib)) MiB disk, $(nproc) CPUs:"
printf '%s\n' "${summary[@]}"
