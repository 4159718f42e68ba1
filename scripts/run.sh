#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and has it describe and
# decode real pictures from the shared corpus.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
oxel_install_packages "${OXEL_BUILD_PACKAGES[@]}"

cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DOXEL_BUILD_TESTS=OFF
cmake --build "$root/build/release" -j "$(oxel_jobs)"

# Describe and decode a still, a picture with alpha, one with an ICC profile
# and an animated sequence with alpha; encode each still again and decode
# the new file.
corpus="$root/../shared/corpus/link-u"
"$root/build/release/oxel_peek" "$corpus/fox.profile0.8bpc.yuv420.avif" \
  "$corpus/plum-blossom-large.profile0.10bpc.yuv420.alpha-full.avif" \
  "$corpus/red-at-12-oclock-with-color-profile-12bpc.avif" "$corpus/star-8bpc-with-alpha.avifs"
