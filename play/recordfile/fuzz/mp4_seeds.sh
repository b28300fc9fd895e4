#!/usr/bin/env bash
# mp4_seeds.sh DIR: writes small MP4 files of every shape the reader meets into DIR, as
# seeds for the MP4 fuzzers: plain (tables after the data), faststart (tables first),
# fragmented (empty moov, with and without default_base_moof), B-frames (also with hostile
# composition offsets), H.265, AAC.
set -euo pipefail
dir=$1
mkdir -p "$dir"
command -v ffmpeg >/dev/null || { echo "mp4_seeds.sh: ffmpeg missing, no seeds" >&2; exit 0; }
src=(-f lavfi -i testsrc2=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.5)
h264=(-c:v libx264 -preset ultrafast -g 3 -bf 0)
make() { ffmpeg -nostdin -v error -y "$@"; }
make "${src[@]}" "${h264[@]}" -an "$dir/plain.mp4"
make "${src[@]}" "${h264[@]}" -an -movflags faststart "$dir/faststart.mp4"
make "${src[@]}" "${h264[@]}" -c:a aac -b:a 16k "$dir/aac.mp4"
make "${src[@]}" "${h264[@]}" -c:a aac -b:a 16k -movflags frag_keyframe+empty_moov "$dir/fragmented.mp4"
make "${src[@]}" "${h264[@]}" -an -movflags frag_keyframe+empty_moov+default_base_moof "$dir/fragmented_moof.mp4"
make "${src[@]}" -c:v libx264 -preset medium -g 6 -bf 2 -an "$dir/bframes.mp4"
make "${src[@]}" -c:v libx264 -preset medium -g 6 -bf 2 -an -movflags frag_keyframe+empty_moov \
  "$dir/bframes_fragmented.mp4"
# Composition offsets that cannot be trusted (huge, negative, counts out of range), in
# the plain file's table and in the fragments' runs.
offsets="$(dirname "$0")/mp4_hostile_offsets.py"
python3 "$offsets" "$dir/bframes.mp4" "$dir/bframes_offsets"
python3 "$offsets" "$dir/bframes_fragmented.mp4" "$dir/bframes_fragmented_offsets"
make "${src[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=none -an "$dir/h265.mp4"
make "${src[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=none -an \
  -movflags frag_keyframe+empty_moov "$dir/h265_fragmented.mp4"
