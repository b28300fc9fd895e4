#!/bin/bash
# Installs the build folder into a temporary prefix, then compiles and links a C program
# and each library's own C program with nothing but what pkg-config says about the
# installed files, and runs them against the installed libraries as their in-tree builds
# run (the network program against the simulated recorder it starts itself).
#   install_test.sh BUILD_DIR LIBDIR INCLUDEDIR PROGRAM.c SOURCE_DIR RECORDING.mp4
set -euo pipefail
build=$1 libdir=$2 includedir=$3 program=$4 source=$5 recording=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/usr

fail() { echo "FAIL: $*" >&2; exit 1; }

timeout 120 cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

version=$(PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH= pkg-config --modversion VQNet) ||
  fail "no version in VQNet.pc"
major=${version%%.*}
for lib in VQPlay VQNet VQP2P; do
  # The object under its full version, the SONAME link and the development link.
  object=$prefix/$libdir/lib$lib.so.$version
  [ -f "$object" ] && [ ! -L "$object" ] || fail "lib$lib.so.$version not in $libdir"
  [ "$(readlink "$prefix/$libdir/lib$lib.so.$major")" = "lib$lib.so.$version" ] ||
    fail "lib$lib.so.$major does not link to lib$lib.so.$version"
  [ "$(readlink "$prefix/$libdir/lib$lib.so")" = "lib$lib.so.$major" ] ||
    fail "lib$lib.so does not link to lib$lib.so.$major"
  readelf -d "$object" | grep -q "(SONAME).*\[lib$lib\.so\.$major\]" || fail "lib$lib.so.$version has no SONAME lib$lib.so.$major"
  [ -f "$prefix/$libdir/pkgconfig/$lib.pc" ] || fail "$lib.pc not in $libdir/pkgconfig"
  # The installed objects find their neighbours by the system's rules or in their own
  # folder, not in the build.
  if readelf -d "$object" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "lib$lib.so still points into the build folder"
  fi
done
# libVQNet.so finds libVQP2P.so and libVQPlay.so beside it, at run time and at link time.
readelf -d "$prefix/$libdir/libVQNet.so.$version" | grep -E 'R(UN)?PATH' | grep -qF '[$ORIGIN]' ||
  fail "libVQNet.so has no run path \$ORIGIN"
for header in VQNet/VQNet.h VQNet/VQNetDevice.h VQP2P/vq_p2p_agent.h VQPlay/VQPlay.h VQPlay/vq_frame.h; do
  [ -f "$prefix/$includedir/$header" ] || fail "$includedir/$header not installed"
done
# Nothing but the libraries, their headers and pkg-config files.
extra=$(cd "$prefix" && find . -type f | grep -vE "^\./($libdir/lib(VQPlay|VQNet|VQP2P)\.so\.$version|$libdir/pkgconfig/(VQPlay|VQNet|VQP2P)\.pc|$includedir/(VQPlay|VQNet|VQP2P)/[^/]+\.h)$" || true)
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
  grep -q "lib$lib.so.$major => $prefix/$libdir/lib$lib.so.$major" "$work/ldd.txt" || { cat "$work/ldd.txt" >&2; fail "lib$lib.so not taken from the prefix"; }
done

# The libraries' own C programs, each built with its one library's pkg-config line alone:
# the compiler sees the program's own folder and the prefix, never the source or build tree.
c_flags="-std=c11 -Wall -Wextra -pedantic-errors"
build_program() { # name library sources...
  local name=$1 lib=$2
  shift 2
  # As the README gives the line: the linker finds libVQNet.so's own needs (libVQP2P.so
  # and libVQPlay.so) from the objects alone, with no search path set for it.
  # shellcheck disable=SC2046
  env -u LD_LIBRARY_PATH -u LD_RUN_PATH -u LIBRARY_PATH timeout 120 cc $c_flags -pthread "$@" -o "$work/$name" $(pkg-config --cflags --libs "$lib") 2> "$work/$name.cc.log" ||
    { cat "$work/$name.cc.log" >&2; fail "$name does not build against the installed $lib"; }
  if grep -qE -- "-I *($source|$build)" <<< "$(pkg-config --cflags "$lib")"; then
    fail "$lib.pc points into the source or build tree"
  fi
}
run_program() { # name arguments...
  local name=$1
  shift
  LD_LIBRARY_PATH=$prefix/$libdir timeout 240 "$work/$name" "$@" > "$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log" >&2; fail "$name failed against the installed libraries"; }
  LD_LIBRARY_PATH=$prefix/$libdir ldd "$work/$name" | grep -E "lib(VQNet|VQP2P|VQPlay)\.so" | grep -v "$prefix/$libdir" &&
    fail "$name loaded a library from outside the prefix"
  echo "$name: $(tail -n 1 "$work/$name.log")"
}

build_program vqplay_c_program VQPlay "$source/play/engine/tests/c_program/vqplay_c_program.c"
build_program vqp2p_c_program VQP2P "$source/VQP2PLibrary/tests/c_client/agent_program.c"
build_program vqnet_c_program VQNet "$source/VQNet/tests/c_program/vqnet_c_program.c" \
  "$source/VQNet/tests/c_program/peer_process.c"

[ -f "$recording" ] || fail "no recording for the play program: $recording"
run_program vqplay_c_program "$recording"
mkdir -p "$work/p2p"
run_program vqp2p_c_program "$work/p2p"
mkdir -p "$work/net"
run_program vqnet_c_program "$source/VQNet/tests" "$work/net"

echo "installed and used from $prefix"
