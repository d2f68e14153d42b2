#!/usr/bin/env bash
# Checks what users get, from a built tree (default build/): `cmake --install` into a DESTDIR,
# the library's examples built against that tree through find_package and through pkg-config,
# and the Debian packages (contents, dependencies, maintainer scripts, the unpacked program).
# Fails on the first problem. Needs: scripts/build.sh release
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build}
WORK=$(mktemp -d /tmp/updater-install.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
step() { echo "--- $*"; }
die() { echo "check-install: $*" >&2; exit 1; }

step "cmake --install into a DESTDIR"
DEST=$WORK/root
DESTDIR=$DEST cmake --install "$BUILD" --prefix /usr > /dev/null
(cd "$DEST" && find . -type f -o -type l | sort)
PCDIR=$(dirname "$(cd "$DEST" && find usr -name quadrelle2.pc)")
LIBDIR=${PCDIR%/pkgconfig}
for f in usr/bin/quadrelle-updater usr/lib/udev/rules.d/60-quadrelle.rules \
         usr/share/man/man1/quadrelle-updater.1.gz usr/share/bash-completion/completions/quadrelle-updater \
         "$LIBDIR/libQuadrelle2.a" "$LIBDIR/cmake/Quadrelle2/Quadrelle2Config.cmake" \
         usr/include/Quadrelle2/Module.h; do
    [ -e "$DEST/$f" ] || die "missing from the install: $f"
done
# (Outputs are caught whole first: with pipefail, grep -q closing the pipe early would fail it.)
usage=$("$DEST/usr/bin/quadrelle-updater" --help 2>&1)
grep -q "^Updater <-B | -D | -G | -U >" <<< "$usage" || die "the installed program does not show its usage"
page=$(MANWIDTH=80 man -l "$DEST/usr/share/man/man1/quadrelle-updater.1.gz" 2>/dev/null)
grep -q "EXIT STATUS" <<< "$page" || die "the installed man page does not render"

step "each installed header compiles on its own"
for header in "$DEST"/usr/include/Quadrelle2/*.h; do
    echo "#include <Quadrelle2/${header##*/}>" \
        | c++ -std=c++17 -fsyntax-only -Wall -Werror -I"$DEST/usr/include" -x c++ - \
        || die "${header##*/} needs something that is not installed"
done

step "examples through find_package(Quadrelle2)"
cmake -S examples -B "$WORK/examples-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$DEST/usr" > /dev/null
cmake --build "$WORK/examples-cmake" > /dev/null

step "examples through pkg-config"
mkdir "$WORK/examples-pc"
cp examples/*.cpp examples/Makefile "$WORK/examples-pc/"
PKG_CONFIG_PATH="$DEST/$PCDIR" make -s -C "$WORK/examples-pc" CXXFLAGS="-O1 -Wall -Wextra -Werror"
for example in discover firmware_version share; do
    [ -x "$WORK/examples-cmake/$example" ] && [ -x "$WORK/examples-pc/$example" ] || die "$example not built"
done
# Both builds run against emulated USB modules.
EXAMPLES_DIRS="$WORK/examples-cmake:$WORK/examples-pc" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_examples.py

step "Debian packages"
(cd "$BUILD" && rm -f ./*.deb && cpack -G DEB > /dev/null)
PROGRAM_DEB=$(ls "$BUILD"/quadrelle-updater_*.deb)
LIBRARY_DEB=$(ls "$BUILD"/libquadrelle2-dev_*.deb)
for deb in "$PROGRAM_DEB" "$LIBRARY_DEB"; do
    echo "$deb:"
    dpkg-deb -c "$deb"
    dpkg-deb -f "$deb" Package Version Depends
done
contents=$(dpkg-deb -c "$PROGRAM_DEB")
for f in ./usr/bin/quadrelle-updater ./usr/lib/udev/rules.d/60-quadrelle.rules \
         ./usr/share/man/man1/quadrelle-updater.1.gz ./usr/share/bash-completion/completions/quadrelle-updater; do
    grep -q " $f$" <<< "$contents" || die "$f is not in the package"
done
grep -q "libusb-1.0-0 " <<< "$(dpkg-deb -f "$PROGRAM_DEB" Depends)" || die "computed dependencies are missing"
[ "$(dpkg-deb -f "$PROGRAM_DEB" Version)" = "$(sed -n 's/^project(Updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] \
    || die "the package version is not the project version"
postinst=$(dpkg-deb -I "$PROGRAM_DEB" postinst) || die "postinst is missing"
grep -q "udevadm control --reload-rules" <<< "$postinst" || die "postinst does not reload udev"
sh -n "$ROOT/packaging/deb/postinst" && sh -n "$ROOT/packaging/deb/postrm"

step "the unpacked program"
dpkg -x "$PROGRAM_DEB" "$WORK/unpacked"
file "$WORK/unpacked/usr/bin/quadrelle-updater"
"$WORK/unpacked/usr/bin/quadrelle-updater" --help
echo "check-install: all good"
