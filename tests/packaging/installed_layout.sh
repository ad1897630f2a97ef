#!/bin/sh
# Installs the build into a scratch prefix, moves the tree, and checks that the launcher on
# PATH still finds the bundle and its resources, that the desktop entry, its icon and the
# AppStream file are installed under the application's id, and the manual pages beside.
set -eu
build=$1
id=io.github.kiln.Kiln
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
mv "$scratch/prefix" "$scratch/moved"
root="$scratch/moved"
"$root/bin/kiln" --version | grep -q '^kiln '
for f in MainWindow.ui readme.rtf readme.de.rtf locale/de/LC_MESSAGES/kiln.mo install.php kiln-helper.php install/installer.php icons/kiln.svg; do
  test -f "$root/lib/kiln/Kiln.app/Contents/Resources/$f" || { echo "missing resource $f"; exit 1; }
done
desktop="$root/share/applications/$id.desktop"
grep -q '^Exec=kiln$' "$desktop"
grep -q "^Icon=$id\$" "$desktop"
# The window is named kiln, so the desktop matches it to this entry by its class.
grep -q '^StartupWMClass=kiln$' "$desktop"
test -f "$root/share/icons/hicolor/scalable/apps/$id.svg"
test -f "$root/share/metainfo/$id.metainfo.xml"
test -f "$root/share/doc/kiln/LICENSE"
test -f "$root/share/man/man1/kiln.1"
# kiln-plist and its manual page beside kiln.
"$root/bin/kiln-plist" --help | grep -q '^usage: kiln-plist'
test -f "$root/share/man/man1/kiln-plist.1"
if command -v appstreamcli >/dev/null 2>&1; then
  # The installed tree as a software centre sees it: metadata, desktop entry and icon together.
  appstreamcli validate-tree --no-net "$root" || { echo "the installed tree does not validate"; exit 1; }
fi
echo "installed layout: OK"
