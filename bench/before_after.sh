#!/usr/bin/env bash
# Compares this tree with an older commit, for changes that must keep the files and the
# speed as they were:
#  1. files: the round-trip fixtures are written (then read back and written again) by
#     both record-file libraries, and every file must be identical byte for byte;
#  2. bench: the record-file benchmarks (bench_avi_read, bench_mp4_read, bench_mp4_mux,
#     bench_private), this tree's sources compiled against each tree's record-file library;
#  3. local: the local-play benchmarks (bench_local_play, bench_decode, bench_render), each
#     tree's own program built by its own build (this tree's from BUILD_DIR, which needs
#     VQ_BUILD_BENCH=ON).
# Each benchmark prints its ratio against its reference tool (ffmpeg, fread, mpv), measured
# in the same slot, so the ratios of the two trees compare even when the machine's speed
# drifts. The order of the two trees alternates from round to round (old first, then new
# first), because whichever runs second finds the files in the page cache and the CPU
# warm; the summary gives each ratio's median per tree and flags a new median more than
# 3 % above the old one (every ratio is ours / reference: lower is better).
#   bench/before_after.sh OLD_COMMIT [BUILD_DIR] [files|bench|local|all]
# BUILD_DIR is this tree's build folder (default build/). The older commit is checked
# out into a scratch worktree (under $TMPDIR) and built there (only what the chosen parts
# need). Sizes: VQ_BEFORE_AFTER_MINUTES (default 10) for the record-file benchmarks;
# rounds: VQ_BEFORE_AFTER_ROUNDS (default 4, even). VQ_BEFORE_AFTER_OLD_DIR keeps the
# older tree and its build in that folder for the next run (it must then be left to this
# script).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
old=${1:?usage: before_after.sh OLD_COMMIT [BUILD_DIR] [files|bench|local|all]}
build=$(cd "${2:-$top/build}" && pwd)
what=${3:-all}
minutes=${VQ_BEFORE_AFTER_MINUTES:-10}
rounds=${VQ_BEFORE_AFTER_ROUNDS:-4}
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
with_bench=OFF  # the local-play benchmarks are built by the older tree's own build
{ [ "$what" = local ] || [ "$what" = all ]; } && with_bench=ON
cmake -S "$oldtree/old" -B "$oldtree/old-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_BUILD_APP=OFF -DVQ_BUILD_BENCH=$with_bench >/dev/null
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

# Every ratio line goes to $scratch/ratios as "BENCH<TAB>SIDE<TAB>line".
ratios=$scratch/ratios
: >"$ratios"
keep() { # BENCH SIDE: keeps the lines that carry a ratio, shows them too
  # (a whole word: Google Benchmark's own table says "iterations")
  grep -iE "\<ratio\>|vs fread|open with index" | while IFS= read -r line; do
    printf '%s\t%s\t%s\n' "$1" "$2" "$line" >>"$ratios"
    echo "$1 $2: $line"
  done
}
# Runs each benchmark in $rounds rounds, old first in odd rounds, new first in even ones.
alternate() { # RUNNER BENCH...
  local runner=$1 b round
  shift
  for b in "$@"; do
    for round in $(seq 1 "$rounds"); do
      if [ $((round % 2)) = 1 ]; then
        "$runner" "$b" old; "$runner" "$b" new
      else
        "$runner" "$b" new; "$runner" "$b" old
      fi
    done
  done
}

if [ "$what" = bench ] || [ "$what" = all ]; then
  for b in bench_avi_read bench_mp4_read bench_mp4_mux bench_private; do
    compile "$top/bench/$b.cpp" "$oldtree/old" "$oldtree/old-build" "$scratch/$b-old" -lbenchmark
    compile "$top/bench/$b.cpp" "$top" "$build" "$scratch/$b-new" -lbenchmark
  done
  run_file_bench() { # BENCH SIDE
    case $1 in
      bench_avi_read) "$scratch/$1-$2" $((minutes * 60)) ;;
      bench_private) VQ_BENCH_SECONDS=$((minutes * 60)) "$scratch/$1-$2" ;;
      *) "$scratch/$1-$2" "$minutes" ;;
    esac 2>&1 | keep "$1" "$2"
  }
  alternate run_file_bench bench_avi_read bench_mp4_read bench_mp4_mux bench_private
fi

if [ "$what" = local ] || [ "$what" = all ]; then
  local_benches=(bench_local_play bench_decode bench_render)
  ninja -C "$oldtree/old-build" -j3 "${local_benches[@]}" >/dev/null
  ninja -C "$build" -j3 "${local_benches[@]}" >/dev/null
  # bench_render draws into X child windows and compares with mpv: it needs a display.
  display=()
  [ -n "${DISPLAY:-}" ] || display=(xvfb-run -a -s "-screen 0 1920x1080x24")
  run_local_bench() { # BENCH SIDE
    local dir=$build
    [ "$2" = old ] && dir=$oldtree/old-build
    "${display[@]}" "$dir/bin/$1" 2>&1 | keep "$1" "$2"
  }
  alternate run_local_bench "${local_benches[@]}"
fi

if [ -s "$ratios" ]; then
  echo
  echo "medians over $rounds rounds (ours / reference; lower is better):"
  python3 - "$ratios" <<'PY' || status=1
import re, statistics, sys
from collections import defaultdict

values = defaultdict(lambda: {"old": [], "new": []})
order = []
for row in open(sys.argv[1], encoding="utf-8"):
    bench, side, line = row.rstrip("\n").split("\t", 2)
    text = re.sub(r"\([^)]*\)", "", line)  # "(720p, median of 5)", "(target <= 1.10)"
    tail = re.split(r"(?i)ratio", text)[-1] if re.search(r"(?i)ratio", text) else text
    numbers = re.findall(r"\d+(?:\.\d+)?", tail)
    if not numbers:
        continue
    key = bench + ": " + re.sub(r"\d+(?:\.\d+)?", "#", text).strip()
    if key not in values:
        order.append(key)
    values[key][side].append(float(numbers[-1]))

worse = 0
for key in order:
    old, new = values[key]["old"], values[key]["new"]
    if not old or not new:
        print(f"  {key}: only one tree printed it")
        worse += 1
        continue
    a, b = statistics.median(old), statistics.median(new)
    change = (b / a - 1) * 100 if a > 0 else 0.0
    flag = "WORSE" if change > 3 else "ok"
    worse += flag == "WORSE"
    print(f"  {flag:5} old {a:.3f} new {b:.3f} ({change:+.1f} %)  {key}")
sys.exit(1 if worse else 0)
PY
fi
exit $status
