#!/usr/bin/env bash
# Builds the Debian package from this build with CPack, into a temporary
# folder (nothing is installed on the machine), and inspects it with
# dpkg-deb: name, version and architecture, the files it installs, the
# runtime libraries it depends on (and lintian's policy checks where it is
# installed); then runs the CLI unpacked from it, which must find its shipped
# files beside its own bin folder.
set -euo pipefail
build=$1
version=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "$*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb=$out/quillmarsh_${version}_${arch}.deb
[[ -f $deb ]] || fail "no $(basename "$deb") in: $(ls "$out")"

[[ $(dpkg-deb -f "$deb" Package) == quillmarsh ]] || fail "wrong package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "wrong architecture"

# The files, and nothing outside /usr (no tests, no build folders).
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/quillmarsh usr/bin/quillmarsh-cli usr/share/quillmarsh/FileSetting.txt \
         usr/share/quillmarsh/manual.html usr/share/applications/quillmarsh.desktop \
         usr/share/icons/hicolor/scalable/apps/quillmarsh.svg \
         usr/share/metainfo/org.quillmarsh.Quillmarsh.metainfo.xml usr/share/man/man1/quillmarsh.1.gz \
         usr/share/man/man1/quillmarsh-cli.1.gz usr/share/bash-completion/completions/quillmarsh-cli \
         usr/share/doc/quillmarsh/copyright usr/share/doc/quillmarsh/changelog.gz; do
  grep -qxF "./$f" <<<"$contents" || fail "not in the package: $f"$'\n'"$contents"
done
stray=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$contents" || true)
[[ -z $stray ]] || fail "outside /usr: $stray"
grep -q '^\./usr/local' <<<"$contents" && fail "files under /usr/local"

# Dependencies: the runtime libraries the programs link to, with versions.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 'libstdc\+\+6' libqt6core6 libqt6gui6 libqt6widgets6 'libicu[0-9]+' zlib1g; do
  grep -Eq "(^|, )$lib \(>= [^)]+\)" <<<"$depends" || fail "no dependency on $lib: $depends"
done

[[ $(dpkg-deb -f "$deb" Recommends) == *xdg-utils* ]] || fail "xdg-utils is not recommended (Help opens through it)"

# Debian's policy checks, where lintian is installed: no errors.
if command -v lintian >/dev/null; then
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >"$out/lintian.log" 2>&1 ||
    { cat "$out/lintian.log" >&2; fail "lintian found errors"; }
fi

# The unpacked CLI runs and finds the default signatures under ../share.
dpkg-deb -x "$deb" "$out/root"
cli=$out/root/usr/bin/quillmarsh-cli
[[ $("$cli" --version) == "quillmarsh-cli $version" ]] || fail "unexpected version: $("$cli" --version)"
head -c 1048576 /dev/zero >"$out/empty.img"
"$cli" carve "$out/empty.img" --custom 0:2047:RAW -o "$out/carved" >"$out/carve.log" 2>&1 ||
  { cat "$out/carve.log" >&2; fail "the packaged CLI could not carve with its default signatures"; }
echo "package checked: $(basename "$deb"), depends: $depends"
