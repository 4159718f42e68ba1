#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and runs it on real
# pictures from the shared corpus.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
oxel_install_packages "${OXEL_BUILD_PACKAGES[@]}"

cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DOXEL_BUILD_TESTS=OFF
cmake --build "$root/build/release" -j "$(oxel_jobs)"

corpus="$root/../shared/corpus/link-u"
"$root/build/release/oxel_peek" "$corpus/fox.profile0.8bpc.yuv420.avif" "$corpus/star-8bpc.avifs" \
  "$corpus/fox.png"
