#!/bin/bash
# Copies the source tree into a folder whose path holds tests/, fuzz/ and bench/ and
# configures it there: each library must still be made of its folder's sources, found
# here by their path inside the tree. With "build", the three shared libraries are built
# in that copy as well and must export their C entries.
#   clone_path_test.sh SOURCE_DIR [configure|build]
set -euo pipefail
source=$1 mode=${2:-configure}
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-clone-path.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone=$work/tests/fuzz/bench/vqplayer
out=$work/out

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$clone"
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$clone" -xf -
timeout 300 cmake -S "$clone" -B "$out" -G Ninja -DVQ_UNITY=OFF -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCH=OFF \
  > "$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; fail "configure"; }

# The sources of a folder by their path inside it, without tests/, fuzz/, bench/ and the
# folders named after the target at any depth, against the objects of the folder's library.
check() { # folder target excluded-folder...
  local folder=$1 target=$2
  shift 2
  local skipped
  skipped=$(IFS='|'; echo "tests|fuzz|bench${*:+|$*}")
  (cd "$clone/$folder" && find . -type f \( -name '*.cpp' -o -name '*.c' -o -name '*.cc' \) | sed 's|^\./||' |
    grep -vE "(^|/)($skipped)/" | grep -vxF -f "$work/left_out" | sort) > "$work/expected" || true
  grep -oE "^build $folder/CMakeFiles/$target\.dir/[^ :]+\.o:" "$out/build.ninja" |
    sed -E "s|^build $folder/CMakeFiles/$target\.dir/||; s|\.o:$||" | sort > "$work/built"
  [ -s "$work/expected" ] || fail "$folder: no sources found"
  # Every source is built; what is built besides is made in the build folder (generated).
  local missing extra
  missing=$(comm -23 "$work/expected" "$work/built")
  [ -z "$missing" ] || fail "$target lacks sources of $folder: $missing"
  for extra in $(comm -13 "$work/expected" "$work/built"); do
    [ ! -e "$clone/$folder/$extra" ] || fail "$target builds $folder/$extra"
  done
  echo "$target: $(wc -l < "$work/expected") sources"
}
: > "$work/left_out"
check play/recordfile vqrecordfile
check play/engine vqplay_obj platform fisheye view testing
check play/engine/platform vqplatform
check play/engine/fisheye vqfisheye
check play/engine/view vqview
check VQNet vqnet_core
check VQP2PLibrary vqp2p_core
echo main.cpp > "$work/left_out"
check app vqappcore

[ "$mode" = build ] || exit 0
timeout 3000 ninja -C "$out" -j "${VQ_CLONE_JOBS:-4}" VQPlay VQNet VQP2P > "$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "build"; }
for entry in VQPlay:VQPlayInitPlayLib VQNet:VQNetInit VQP2P:vq_p2p_agent_init; do
  lib=${entry%%:*} symbol=${entry#*:}
  object=$(find "$out" -name "lib$lib.so.*" -type f | head -n 1)
  [ -n "$object" ] || fail "lib$lib.so not built"
  # The symbol list goes to a file first: grep -q stopping early would fail the pipe.
  nm -D --defined-only "$object" > "$work/$lib.symbols" || fail "nm lib$lib.so"
  grep -qw "$symbol" "$work/$lib.symbols" || fail "lib$lib.so does not export $symbol"
  echo "lib$lib.so: $(grep -c ' T ' "$work/$lib.symbols") entries"
done
