#!/usr/bin/env bash
# Installs a build into a scratch prefix, checks what lands there, and builds
# and runs a small consumer of the library twice: through find_package(Tether)
# (shared and static) and through pkg-config.
#
#   tests/install/check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
root=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tether-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

# The consumer opens no socket; it still runs where nothing can leak.
run() {
  if [ "${POINTHOP_NETNS:-}" = 1 ]; then "$@"; else "$root/scripts/netns-run" "$@"; fi
}
fail() { echo "check-install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

for file in bin/tether bin/pointhop-receiverd include/pointhop/tether/Manager.h \
            include/pointhop/tether/AppProfile.h include/pointhop/platform/Component.h \
            lib/systemd/user/pointhop-receiverd.service; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
if [ -e "$prefix/bin/pointhop-receiver" ]; then
  for file in share/applications/pointhop-receiver.desktop share/icons/hicolor/scalable/apps/pointhop-receiver.svg; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
  done
fi
config=$(find "$prefix" -name TetherConfig.cmake -print -quit)
[ -n "$config" ] || fail "not installed: TetherConfig.cmake"
[ -e "$(dirname "$config")/TetherConfigVersion.cmake" ] || fail "not installed: TetherConfigVersion.cmake"
pc=$(find "$prefix" -name tether.pc -print -quit)
[ -n "$pc" ] || fail "not installed: tether.pc"
libdir=$(dirname "$(dirname "$pc")")
for lib in libtether.so libtether.a libpointhop_platform.a; do
  [ -e "$libdir/$lib" ] || fail "not installed: $lib"
done
grep -q "ExecStart=$prefix/bin/pointhop-receiverd --password-file %h/.config/pointhop/password" \
  "$prefix/lib/systemd/user/pointhop-receiverd.service" ||
  grep -q "ExecStart=/.*/pointhop-receiverd --password-file %h/.config/pointhop/password" \
    "$prefix/lib/systemd/user/pointhop-receiverd.service" || fail "the unit does not start pointhop-receiverd"
# Every header an installed header includes is installed too.
grep -rhoE '#include "[^"]+"' "$prefix/include/pointhop" | sed 's/#include "\(.*\)"/\1/' | sort -u |
  while read -r header; do
    [ -e "$prefix/include/pointhop/$header" ] || fail "an installed header includes $header, which is not installed"
  done

cmake -S "$root/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(Tether) failed"; }
cmake --build "$work/consumer" -j2 >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "the consumer did not build"; }
run "$work/consumer/consumer"
run "$work/consumer/consumer_static"

flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tether) || fail "pkg-config knows no tether"
# shellcheck disable=SC2086
version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion tether)
c++ -std=c++20 -DTETHER_PACKAGE_VERSION="\"$version\"" -o "$work/pc-consumer" "$root/tests/install/consumer/main.cpp" \
  $flags -Wl,-rpath,"$libdir" ||
  fail "the consumer did not build with pkg-config's flags"
run "$work/pc-consumer"
echo "check-install: installed and consumed through find_package and pkg-config"
