#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR (never into the machine's own
# folders) and checks what an installation holds: both programs, the
# shipped files, the desktop entry (validated where desktop-file-validate is
# there), the icon, the AppStream data, the manual pages and the shell
# completion; then runs the installed CLI.
set -euo pipefail
build=$1
version=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
for f in bin/quillmarsh bin/quillmarsh-cli share/quillmarsh/FileSetting.txt share/quillmarsh/manual.html \
         share/quillmarsh/README.md share/doc/quillmarsh/copyright share/doc/quillmarsh/changelog.gz \
         share/applications/quillmarsh.desktop share/icons/hicolor/scalable/apps/quillmarsh.svg \
         share/metainfo/org.quillmarsh.Quillmarsh.metainfo.xml share/man/man1/quillmarsh.1.gz \
         share/man/man1/quillmarsh-cli.1.gz share/bash-completion/completions/quillmarsh-cli; do
  [[ -s $dest/usr/$f ]] || { echo "not installed: $f" >&2; exit 1; }
done
# The desktop entry and the AppStream data without errors or warnings (a
# warning such as two main categories puts the program in two menus).
if command -v desktop-file-validate >/dev/null; then
  said=$(desktop-file-validate "$dest/usr/share/applications/quillmarsh.desktop" 2>&1)
  [[ -z $said ]] || { echo "desktop-file-validate: $said" >&2; exit 1; }
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$dest/usr/share/metainfo/org.quillmarsh.Quillmarsh.metainfo.xml" >&2 ||
    { echo "appstreamcli found faults in the AppStream data" >&2; exit 1; }
fi
# The manual pages are well-formed roff (no warnings from man's formatter).
if command -v groff >/dev/null; then
  for page in quillmarsh quillmarsh-cli; do
    warnings=$(zcat "$dest/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww 2>&1 >/dev/null)
    [[ -z $warnings ]] || { echo "$page.1: $warnings" >&2; exit 1; }
  done
fi
# One version everywhere: both programs and the AppStream release.
for program in quillmarsh quillmarsh-cli; do
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$dest/usr/bin/$program" --version)
  [[ $said == "$program $version" ]] || { echo "unexpected version line: $said" >&2; exit 1; }
done
grep -q "<release version=\"$version\"" "$dest/usr/share/metainfo/org.quillmarsh.Quillmarsh.metainfo.xml" ||
  { echo "the AppStream data names no release $version" >&2; exit 1; }
# Without a display the wizard says so instead of aborting.
if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$dest/usr/bin/quillmarsh" 2>"$dest/nodisplay"; then
  echo "the wizard started without a display" >&2; exit 1
fi
grep -q "no display" "$dest/nodisplay" || { echo "unexpected: $(cat "$dest/nodisplay")" >&2; exit 1; }
# The completion offers each command's own options.
completes() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quillmarsh_cli; echo "${COMPREPLY[*]}"' \
    _ "$dest/usr/share/bash-completion/completions/quillmarsh-cli" "$@"
}
[[ $(completes quillmarsh-cli li) == list ]] || { echo "no completion of li to list" >&2; exit 1; }
[[ $(completes quillmarsh-cli info --) == "--json --parent --help" ]] || { echo "info completes: $(completes quillmarsh-cli info --)" >&2; exit 1; }
[[ $(completes quillmarsh-cli list x.vdi --b) == --bodyfile ]] || { echo "list does not complete --bodyfile" >&2; exit 1; }
# A folder whose name holds a blank is one completion.
mkdir -p "$dest/my out"
[[ $(cd "$dest" && completes quillmarsh-cli save x.vdi -o my) == "my out" ]] ||
  { echo "save -o my completes: $(cd "$dest" && completes quillmarsh-cli save x.vdi -o my)" >&2; exit 1; }
echo "installed and checked: quillmarsh $version"
