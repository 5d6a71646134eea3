#!/bin/sh
# What `cmake --install` puts in place and the Debian package made from the same build: both
# programs in one folder (the application starts the agent it finds beside itself), the desktop
# entry and the icon, nothing else; the package's name, version and library dependencies.
#   install_tree_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install_tree_test: $*" >&2
  exit 1
}

expected="bin/noreth-drive
bin/noreth-drive-agent
share/applications/noreth-drive.desktop
share/icons/hicolor/scalable/apps/noreth-drive.svg"

# ---- the installed tree ----
cmake --install "$build" --prefix "$work/root" --strip >/dev/null
root="$work/root"
files=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
[ "$files" = "$expected" ] || fail "installed files:
$files
expected:
$expected"
for program in noreth-drive noreth-drive-agent; do
  [ -x "$root/bin/$program" ] || fail "$program is not executable"
done
# Both run from where they were installed.
"$root/bin/noreth-drive" --help | grep -q '^usage: noreth-drive ' || fail "noreth-drive --help"
"$root/bin/noreth-drive-agent" --help | grep -q '^noreth-drive-agent ' ||
  fail "noreth-drive-agent --help"

entry="$root/share/applications/noreth-drive.desktop"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the desktop entry is not valid"
fi
for line in 'Exec=noreth-drive %u' 'Icon=noreth-drive' 'Type=Application' \
  'MimeType=x-scheme-handler/noreth-drive;' 'Name=Noreth Drive'; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks $line"
done
grep -q '<svg' "$root/share/icons/hicolor/scalable/apps/noreth-drive.svg" ||
  fail "the icon is not an SVG picture"

rm -rf "$root"  # the sanitizer build's programs are large; the package stages its own copy

# ---- the Debian package ----
if ! command -v cpack >/dev/null || ! command -v dpkg-deb >/dev/null; then
  echo "install_tree_test: no cpack or dpkg-deb here; the package is not checked"
  exit 0
fi
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null ||
  fail "cpack could not build the package"
deb=$(ls "$work"/package/noreth-drive_"$version"_*.deb) || fail "no package noreth-drive_$version"
[ "$(dpkg-deb -f "$deb" Package)" = noreth-drive ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsqlite3-0; do
  echo "$depends" | grep -q "$library" || fail "the package does not depend on $library: $depends"
done
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' | sort)
[ "$packaged" = "$expected" ] || fail "packaged files:
$packaged"
# Nothing runs when it is installed or removed, so removing it leaves nothing of it behind.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Eq 'preinst|postinst|prerm|postrm|conffiles' &&
  fail "the package has maintainer scripts or configuration files"
echo "install_tree_test: $(basename "$deb") holds $(echo "$packaged" | wc -l) files"
