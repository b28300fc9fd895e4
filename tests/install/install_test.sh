#!/bin/bash
# Installs the build folder into a temporary prefix, then compiles and links a C program
# with nothing but what pkg-config says about the installed files, and runs it against
# the installed libraries.
#   install_test.sh BUILD_DIR LIBDIR INCLUDEDIR PROGRAM.c
set -euo pipefail
build=$1 libdir=$2 includedir=$3 program=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/usr

fail() { echo "FAIL: $*" >&2; exit 1; }

timeout 120 cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

for lib in VQPlay VQNet VQP2P; do
  [ -f "$prefix/$libdir/lib$lib.so" ] || fail "lib$lib.so not in $libdir"
  [ -f "$prefix/$libdir/pkgconfig/$lib.pc" ] || fail "$lib.pc not in $libdir/pkgconfig"
  # The installed objects find their neighbours by the system's rules, not in the build.
  if readelf -d "$prefix/$libdir/lib$lib.so" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "lib$lib.so still points into the build folder"
  fi
done
for header in VQNet/VQNet.h VQNet/VQNetDevice.h VQP2P/vq_p2p_agent.h VQPlay/VQPlay.h VQPlay/vq_frame.h; do
  [ -f "$prefix/$includedir/$header" ] || fail "$includedir/$header not installed"
done
# Nothing but the libraries, their headers and pkg-config files.
extra=$(cd "$prefix" && find . -type f | grep -vE "^\./($libdir/lib(VQPlay|VQNet|VQP2P)\.so|$libdir/pkgconfig/(VQPlay|VQNet|VQP2P)\.pc|$includedir/(VQPlay|VQNet|VQP2P)/[^/]+\.h)$" || true)
[ -z "$extra" ] || fail "installed beyond the libraries: $extra"

# Only the installed pkg-config files are searched.
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH=
cflags=$(pkg-config --cflags VQNet VQP2P VQPlay) || fail "pkg-config --cflags"
libs=$(pkg-config --libs VQNet VQP2P VQPlay) || fail "pkg-config --libs"
case " $cflags " in *" -I$prefix/$includedir/VQNet "*) ;; *) fail "cflags without the VQNet headers: $cflags" ;; esac
[ "$(pkg-config --modversion VQNet)" != "" ] || fail "no version"

timeout 120 cc -std=c11 -Wall -Wextra -Werror $cflags "$program" -o "$work/use_libraries" $libs ||
  fail "the program does not build against the installed files"
LD_LIBRARY_PATH=$prefix/$libdir timeout 60 "$work/use_libraries" || fail "the program failed"
# Every library it loaded came from the prefix.
LD_LIBRARY_PATH=$prefix/$libdir ldd "$work/use_libraries" > "$work/ldd.txt"
for lib in VQPlay VQNet VQP2P; do
  grep -q "lib$lib.so => $prefix/$libdir/lib$lib.so" "$work/ldd.txt" || { cat "$work/ldd.txt" >&2; fail "lib$lib.so not taken from the prefix"; }
done
echo "installed and used from $prefix"
