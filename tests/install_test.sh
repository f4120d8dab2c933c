#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR (never into the machine's own
# folders) and checks what an installation holds: both programs, the
# shipped files, the desktop entry (validated where desktop-file-validate is
# there), the icon, the AppStream data, the manual pages and the shell
# completion; then runs the installed CLI.
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
for f in bin/quillmarsh bin/quillmarsh-cli share/quillmarsh/FileSetting.txt share/quillmarsh/manual.html \
         share/applications/quillmarsh.desktop share/icons/hicolor/scalable/apps/quillmarsh.svg \
         share/metainfo/org.quillmarsh.Quillmarsh.metainfo.xml share/man/man1/quillmarsh.1.gz \
         share/man/man1/quillmarsh-cli.1.gz share/bash-completion/completions/quillmarsh-cli; do
  [[ -s $dest/usr/$f ]] || { echo "not installed: $f" >&2; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$dest/usr/share/applications/quillmarsh.desktop"
fi
# The manual pages are well-formed roff (no warnings from man's formatter).
if command -v groff >/dev/null; then
  for page in quillmarsh quillmarsh-cli; do
    warnings=$(zcat "$dest/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww 2>&1 >/dev/null)
    [[ -z $warnings ]] || { echo "$page.1: $warnings" >&2; exit 1; }
  done
fi
version=$("$dest/usr/bin/quillmarsh-cli" --version)
[[ $version == "quillmarsh-cli "* ]] || { echo "unexpected version line: $version" >&2; exit 1; }
bash -n "$dest/usr/share/bash-completion/completions/quillmarsh-cli"
echo "installed and checked: $version"
