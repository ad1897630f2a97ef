#!/bin/sh
# Installs the build into a scratch prefix, moves the tree, and checks that the launcher on
# PATH still finds the bundle and its resources, and that the desktop entry names the icon.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
mv "$scratch/prefix" "$scratch/moved"
root="$scratch/moved"
"$root/bin/kiln" --version | grep -q '^kiln '
for f in MainWindow.ui readme.rtf install.php kiln-helper.php install/installer.php; do
  test -f "$root/lib/kiln/Kiln.app/Contents/Resources/$f" || { echo "missing resource $f"; exit 1; }
done
grep -q '^Exec=kiln$' "$root/share/applications/kiln.desktop"
grep -q '^Icon=kiln$' "$root/share/applications/kiln.desktop"
test -f "$root/share/icons/hicolor/scalable/apps/kiln.svg"
test -f "$root/share/metainfo/kiln.metainfo.xml"
test -f "$root/share/doc/kiln/LICENSE"
# kiln-plist and its manual page beside kiln.
"$root/bin/kiln-plist" --help | grep -q '^usage: kiln-plist'
test -f "$root/share/man/man1/kiln-plist.1"
echo "installed layout: OK"
