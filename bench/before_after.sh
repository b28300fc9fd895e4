#!/usr/bin/env bash
# Compares this tree with an older commit, for changes that must keep the files and the
# speed as they were:
#  1. files: the round-trip fixtures are written (then read back and written again) by
#     both record-file libraries, and every file must be identical byte for byte;
#  2. bench: the record-file benchmarks (bench_avi_read, bench_mp4_read, bench_mp4_mux,
#     bench_private), this tree's sources compiled against each tree's record-file library;
#  3. local: the local-play benchmarks (bench_local_play, bench_decode, bench_render), each
#     tree's own program built by its own build (this tree's from BUILD_DIR, which needs
#     VQ_BUILD_BENCH=ON);
#  4. net: the network and peer-to-peer benchmarks (bench_net_*, bench_p2p_*,
#     p2p_relay_vs_socat, p2p_session_map_vs_lighttpd; root, for the namespaces, tshark and
#     the recorders' addresses), each tree's own programs built by its own build as for
#     local. Not in "all": it takes about 25 minutes in its default sizes. The comparisons
#     in Python labs (bench/*.py: namespace labs of several minutes each) are not run.
# Each benchmark prints its ratio against its reference tool (ffmpeg, fread, mpv, iperf3,
# openssl, curl, socat, lighttpd...), measured in the same slot, so the ratios of the two
# trees compare even when the machine's speed drifts. The order of the two trees
# alternates from round to round (old first, then new first), because whichever runs
# second finds the files in the page cache and the CPU warm; the summary gives each
# ratio's median per tree and flags a new median more than 3 % above the old one (every
# ratio is ours / reference: lower is better; bench/net_ratios.py turns the network
# benchmarks' rates the same way round). A figure that a run did not give (a failed or
# skipped part, a rate of 0) is left out of its median, and the summary says how many runs
# gave it.
#   bench/before_after.sh OLD_COMMIT [BUILD_DIR] [files|bench|local|net|all]
# BUILD_DIR is this tree's build folder (default build/). The older commit is checked
# out into a scratch worktree (under $TMPDIR) and built there (only what the chosen parts
# need). Sizes: VQ_BEFORE_AFTER_MINUTES (default 10) for the record-file benchmarks;
# VQ_BEFORE_AFTER_NET_SCALE (default 1) multiplies the network benchmarks' sizes and
# times (a reduced form of each: see net_runs below); rounds: VQ_BEFORE_AFTER_ROUNDS
# (default 4, even). VQ_BEFORE_AFTER_NET_ONLY (a grep -E pattern) keeps only the network
# benchmarks whose names match, to run one again in more rounds. VQ_BEFORE_AFTER_CPUS
# (a taskset list such as 6,7) runs every benchmark process, with what it starts, on those
# cores, away from other work on the machine. VQ_BEFORE_AFTER_OLD_DIR keeps the older
# tree and its build in that folder for the next run (it must then be left to this
# script).
# Example: VQ_BEFORE_AFTER_CPUS=6,7 bench/before_after.sh 2bb1219 build net
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
old=${1:?usage: before_after.sh OLD_COMMIT [BUILD_DIR] [files|bench|local|net|all]}
build=$(cd "${2:-$top/build}" && pwd)
what=${3:-all}
minutes=${VQ_BEFORE_AFTER_MINUTES:-10}
rounds=${VQ_BEFORE_AFTER_ROUNDS:-4}
scale=${VQ_BEFORE_AFTER_NET_SCALE:-1}
pin=()
[ -z "${VQ_BEFORE_AFTER_CPUS:-}" ] || pin=(taskset -c "$VQ_BEFORE_AFTER_CPUS")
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
# The simulated peers (Python: the recorder, the rendezvous and relay servers, the devices)
# are the counterpart, not what is compared: both trees' programs meet this tree's, so that
# a change to a peer does not show as a change of the libraries.
if [ "$what" = net ]; then
  git -C "$oldtree/old" ls-files -z -- 'VQNet/tests/*.py' 'VQP2PLibrary/tests/*.py' |
    (cd "$oldtree/old" && xargs -0 rm -f)
  git -C "$top" ls-files -z -- 'VQNet/tests/*.py' 'VQP2PLibrary/tests/*.py' |
    (cd "$top" && xargs -0 cp --parents -t "$oldtree/old")
fi
with_bench=OFF  # the local-play and network benchmarks are built by the older tree's own build
{ [ "$what" = local ] || [ "$what" = net ] || [ "$what" = all ]; } && with_bench=ON
# The older tree is compiled with this build's own flags (CMAKE_CXX_FLAGS, CMAKE_C_FLAGS),
# so that whatever flags this build was given apply to both trees alike.
flags() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake -S "$oldtree/old" -B "$oldtree/old-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$(flags CMAKE_CXX_FLAGS)" -DCMAKE_C_FLAGS="$(flags CMAKE_C_FLAGS)" \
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
runs=$scratch/runs  # the network part's runs, "BENCH<TAB>SIDE<TAB>figures given"
: >"$ratios"
: >"$runs"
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
      bench_avi_read) "${pin[@]}" "$scratch/$1-$2" $((minutes * 60)) ;;
      bench_private) VQ_BENCH_SECONDS=$((minutes * 60)) "${pin[@]}" "$scratch/$1-$2" ;;
      *) "${pin[@]}" "$scratch/$1-$2" "$minutes" ;;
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
    "${pin[@]}" "${display[@]}" "$dir/bin/$1" 2>&1 | keep "$1" "$2"
  }
  alternate run_local_bench "${local_benches[@]}"
fi

if [ "$what" = net ]; then
  net_benches=(bench_net_download bench_net_https bench_net_https_client bench_net_https_login bench_net_log
               bench_net_media bench_net_preview bench_net_protect bench_net_stream bench_net_sync bench_net_talk
               bench_p2p_buffer bench_p2p_channel bench_p2p_domain_fetch bench_p2p_log bench_p2p_punch_pacing
               bench_p2p_sockets bench_p2p_tls bench_p2p_traced_post p2p_relay_vs_socat p2p_session_map_vs_lighttpd)
  if [ -n "${VQ_BEFORE_AFTER_NET_ONLY:-}" ]; then
    mapfile -t net_benches < <(printf '%s\n' "${net_benches[@]}" | grep -E -- "$VQ_BEFORE_AFTER_NET_ONLY" || true)
    [ "${#net_benches[@]}" -gt 0 ] || { echo "no network benchmark matches $VQ_BEFORE_AFTER_NET_ONLY" >&2; exit 2; }
  fi
  ninja -C "$oldtree/old-build" -j3 "${net_benches[@]}" >/dev/null
  ninja -C "$build" -j3 "${net_benches[@]}" >/dev/null
  # Each benchmark in a reduced form, so that the part takes about 25 minutes at scale 1
  # and 4 rounds: fewer bytes and frames, a shorter recording, a shorter minimum time per
  # Google Benchmark case (cases that fix their own keep it), the mapped-port requests
  # without the nine-minute memory case.
  net_runs() { # BENCH: the arguments of each process of one run, a line each
    case $1 in
      bench_net_download) echo $((4 * scale)) ;;
      bench_net_talk) echo $((200 * scale)) ;;
      bench_p2p_channel) echo $((64 * scale)) 0 ;;
      bench_p2p_punch_pacing) echo 1 $((1000 * scale)) ;;
      p2p_relay_vs_socat) echo $((64 * scale)) ;;
      # One case a process.
      p2p_session_map_vs_lighttpd) printf -- '--gtest_filter=SessionMapBench.%s\n' RequestsOverTheRelay RequestsOverThePunch ;;
      bench_net_log | bench_net_media | bench_net_preview | bench_net_protect | bench_net_stream | bench_net_sync)
        echo "--benchmark_min_time=$(awk -v s="$scale" 'BEGIN { print 0.2 * s }')" ;;
      *) echo ;;
    esac
  }
  mkdir -p "$scratch/net-old" "$scratch/net-new"
  run_net_bench() { # BENCH SIDE
    local dir=$build out="" figures line args
    [ "$2" = old ] && dir=$oldtree/old-build
    while IFS= read -r line; do
      read -ra args <<<"$line"
      out+=$(cd "$scratch/net-$2" && "${pin[@]}" "$dir/bin/$1" "${args[@]}" </dev/null 2>&1)$'\n' || true
    done < <(net_runs "$1")
    figures=$(python3 "$top/bench/net_ratios.py" "$1" <<<"$out")
    printf '%s\t%s\t%s\n' "$1" "$2" "$(grep -c . <<<"$figures" || true)" >>"$runs"
    if [ -z "$figures" ]; then
      echo "$1 $2: no figure; its last lines:"
      tail -n 5 <<<"$out" | sed 's/^/    /'
      return
    fi
    while IFS=$'\t' read -r label value; do
      printf '%s: %s\t%s\tratio %s\n' "$1" "$label" "$2" "$value" >>"$ratios"
      echo "$1 $2: $label: $value"
    done <<<"$figures"
  }
  alternate run_net_bench "${net_benches[@]}"
fi

if [ -s "$ratios" ]; then
  echo
  echo "medians over $rounds rounds (ours / reference; lower is better):"
  python3 - "$ratios" "$runs" <<'PY' || status=1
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
    key = re.sub(r": ratio #$", "", key)  # the network part's "BENCH: figure", "ratio VALUE"
    if key not in values:
        order.append(key)
    figures = values[key]
    # A ratio of 0 means that a side was not measured: no figure.
    if float(numbers[-1]) > 0:
        figures[side].append(float(numbers[-1]))

# How many times each network benchmark ran, and how many of its runs gave no figure.
runs = defaultdict(lambda: {"old": 0, "new": 0})
empty = defaultdict(lambda: {"old": 0, "new": 0})
for row in open(sys.argv[2], encoding="utf-8"):
    bench, side, figures = row.rstrip("\n").split("\t")
    runs[bench][side] += 1
    empty[bench][side] += figures == "0"
for bench in runs:
    for side in ("old", "new"):
        if empty[bench][side]:
            print(f"  {bench}: no figure at all in {empty[bench][side]} of {runs[bench][side]} runs of the {side} tree")


def counted(key, side):
    # "(new: 3 of 4 runs)" when some runs of the benchmark did not give this figure.
    n = runs[key.split(":", 1)[0]][side]
    got = len(values[key][side])
    return f" ({side}: {got} of {n} runs)" if n and got < n else ""


worse = 0
for key in order:
    old, new = values[key]["old"], values[key]["new"]
    if not old and not new:
        print(f"  NONE  neither tree gave this figure: {key}")
        continue
    if not old or not new:
        print(f"  MISSING old {len(old)} new {len(new)} figures: {key}")
        worse += 1
        continue
    a, b = statistics.median(old), statistics.median(new)
    change = (b / a - 1) * 100
    flag = "WORSE" if change > 3 else "ok"
    worse += flag == "WORSE"
    spread = f"[old {min(old):.3f}-{max(old):.3f}, new {min(new):.3f}-{max(new):.3f}]"
    print(f"  {flag:5} old {a:.3f} new {b:.3f} ({change:+.1f} %)  {key}{counted(key, 'old')}{counted(key, 'new')}"
          f"  {spread}")
sys.exit(1 if worse else 0)
PY
fi
exit $status
