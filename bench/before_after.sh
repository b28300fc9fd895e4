#!/usr/bin/env bash
# Compares this tree's record-file library with the one of an older commit, for changes
# that must keep the files and the speed as they were:
#  1. the round-trip fixtures are written (then read back and written again) by both
#     libraries, and every file must be identical byte for byte;
#  2. the record-file benchmarks (bench_avi_read, bench_mp4_read, bench_mp4_mux,
#     bench_private) run against both libraries, alternately, in the same run; each
#     prints its ratio against its reference tool, so the two ratios compare.
#   bench/before_after.sh OLD_COMMIT [BUILD_DIR] [files|bench|all]
# BUILD_DIR is this tree's build folder (default build/). The older commit is checked
# out into a scratch worktree (under $TMPDIR) and only its record-file and fixture
# libraries are built there; the writer and the benchmarks are this tree's sources,
# compiled the same way against each tree. Sizes: VQ_BEFORE_AFTER_MINUTES (default 10).
# VQ_BEFORE_AFTER_OLD_DIR keeps the older tree and its build in that folder for the next
# run (it must then be left to this script).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
old=${1:?usage: before_after.sh OLD_COMMIT [BUILD_DIR] [files|bench|all]}
build=$(cd "${2:-$top/build}" && pwd)
what=${3:-all}
minutes=${VQ_BEFORE_AFTER_MINUTES:-10}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/before-after.XXXXXX")
oldtree=${VQ_BEFORE_AFTER_OLD_DIR:-$scratch}
cleanup() {
  [ -n "${VQ_BEFORE_AFTER_OLD_DIR:-}" ] || git -C "$top" worktree remove --force "$scratch/old" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Compiles one source of this tree against a tree's record-file headers and libraries.
compile() { # SOURCE TREE BUILD OUT [LIBS...]
  local src=$1 tree=$2 libs=$3 out=$4 dirs=()
  shift 4
  while IFS= read -r d; do dirs+=(-I "$d"); done < <(find "$tree/play/recordfile" -type d \
    -not -path "*/tests*" -not -path "*/fuzz*")
  g++ -std=c++17 -O2 -DNDEBUG "${dirs[@]}" -I "$tree/tests/support" -I "$top/bench" \
    -DVQ_SOURCE_DIR="\"$tree\"" -DVQ_BINARY_DIR="\"$libs\"" "$src" \
    "$libs/tests/support/libvqtestsupport.a" "$libs/play/recordfile/libvqrecordfile.a" \
    "$@" $(pkg-config --libs libavformat libavcodec libavutil spandsp libcrypto) -lpthread -o "$out"
}

[ -d "$oldtree/old" ] || git -C "$top" worktree add --detach "$oldtree/old" "$old" >/dev/null
[ "$(git -C "$oldtree/old" rev-parse HEAD)" = "$(git -C "$top" rev-parse "$old^{commit}")" ] ||
  { echo "$oldtree/old is not at $old" >&2; exit 2; }
cmake -S "$oldtree/old" -B "$oldtree/old-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_BUILD_APP=OFF -DVQ_BUILD_BENCH=OFF >/dev/null
ninja -C "$oldtree/old-build" -j3 vqrecordfile vqtestsupport >/dev/null
ninja -C "$build" -j3 vqrecordfile vqtestsupport >/dev/null
status=0

if [ "$what" = files ] || [ "$what" = all ]; then
  # The fixtures: every video codec, and sound of each framing (pack head, ADTS, G.726);
  # AVI and MP4 files made by ffmpeg go through the fallback readers too.
  media=()
  for spec in h264:alaw:mkv h265:aac_16000:mkv mjpeg:g726_32:mkv h264:g726_16:mkv h265:mulaw:mkv h264:none:mkv \
              h264:alaw:avi mjpeg:pcm:avi h264:aac_16000:mp4 h265:aac_44100:mp4; do
    IFS=: read -r video audio ext <<<"$spec"
    file="$scratch/media/${video}_${audio}_$ext.$ext"
    bash "$top/tests/fixtures/make_media.sh" "$file" "$video" "$audio" 2 176x144 25
    media+=("$file")
  done
  writer=$top/play/recordfile/tests/write_record_files.cpp
  compile "$writer" "$oldtree/old" "$oldtree/old-build" "$scratch/write-old"
  compile "$writer" "$top" "$build" "$scratch/write-new"
  mkdir -p "$scratch/out-old" "$scratch/out-new"
  "$scratch/write-old" "$scratch/out-old" "${media[@]}" || status=1
  "$scratch/write-new" "$scratch/out-new" "${media[@]}" || status=1
  count=0
  for f in "$scratch"/out-old/*; do
    name=$(basename "$f")
    count=$((count + 1))
    if cmp -s "$f" "$scratch/out-new/$name"; then
      echo "same      $name ($(stat -c %s "$f") bytes)"
    else
      echo "DIFFERENT $name"
      status=1
    fi
  done
  [ "$(ls "$scratch/out-new" | wc -l)" -eq "$count" ] || { echo "the two builds wrote different file sets"; status=1; }
  echo "$count files compared"
fi

if [ "$what" = bench ] || [ "$what" = all ]; then
  for b in bench_avi_read bench_mp4_read bench_mp4_mux bench_private; do
    compile "$top/bench/$b.cpp" "$oldtree/old" "$oldtree/old-build" "$scratch/$b-old" -lbenchmark
    compile "$top/bench/$b.cpp" "$top" "$build" "$scratch/$b-new" -lbenchmark
  done
  run() { # BENCH SIDE
    case $1 in
      bench_avi_read) "$scratch/$1-$2" $((minutes * 60)) ;;
      bench_private) VQ_BENCH_SECONDS=$((minutes * 60)) "$scratch/$1-$2" ;;
      *) "$scratch/$1-$2" "$minutes" ;;
    esac 2>&1 | grep -i "ratio\|vs fread\|open with index" | sed "s/^/$1 $2: /"
  }
  for b in bench_avi_read bench_mp4_read bench_mp4_mux bench_private; do
    for round in 1 2; do
      run "$b" old
      run "$b" new
    done
  done
fi
exit $status
