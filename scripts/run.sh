#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and the oxel tool, and
# shows them at work on real pictures from the shared corpus: a PNG encoded
# to AVIF and decoded back (sizes, times, PSNR of the round trip), then a
# still, a picture with alpha, one with an ICC profile and an animated
# sequence described and decoded, each still encoded again.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
oxel_install_packages "${OXEL_BUILD_PACKAGES[@]}"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOXEL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(oxel_jobs)"

corpus="$(cd "$root/../shared/corpus/link-u" && pwd)"
out="$build/run"
mkdir -p "$out"
oxel="$build/apps/oxel"

echo "The oxel tool is $oxel (outputs in $out)."
echo
echo "== PNG to AVIF and back"
echo "The encode line gives the AVIF's size in bytes, its layout and the time taken;"
echo "the PSNR line compares the AVIF, decoded to RGB, with the PNG's pixels, in dB"
echo "per channel and for RGB together (higher is closer; inf is identical)."
echo "$corpus/fox.png: $(stat -c %s "$corpus/fox.png") bytes"
"$oxel" encode "$corpus/fox.png" -o "$out/fox.avif" --yuv 420 -q 70 --psnr
"$oxel" decode "$out/fox.avif" -o "$out/fox.png"
"$oxel" info "$out/fox.avif"

echo
echo "== Corpus files"
echo "oxel_peek describes each file (size, depth, chroma layout, range, CICP colour codes,"
echo "frames) and the time to decode it, then encodes it again at quality 80: the new size in"
echo "bytes, the encode and decode times, and the luma PSNR of the new file against the old."
"$build/oxel_peek" "$corpus/fox.profile0.8bpc.yuv420.avif" \
  "$corpus/plum-blossom-large.profile0.10bpc.yuv420.alpha-full.avif" \
  "$corpus/red-at-12-oclock-with-color-profile-12bpc.avif" "$corpus/star-8bpc-with-alpha.avifs"

echo
echo "The tool is $oxel (\"$oxel encode --help\" lists its options); these outputs are in $out."
