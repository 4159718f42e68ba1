#ifndef OXEL_BENCH_BENCH_PEER_H
#define OXEL_BENCH_BENCH_PEER_H

// The library against libheif, decoding the same files to 8-bit RGBA: the
// pictures both decode, and one decode per library and codec.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace oxel::bench::peer {

// Who decodes: the library with its default codec or with libaom named,
// libheif with dav1d or with libaom.
enum class Decoder { kOurs, kOursAom, kHeifDav1d, kHeifAom };
constexpr Decoder kDecoders[] = {Decoder::kOurs, Decoder::kOursAom, Decoder::kHeifDav1d, Decoder::kHeifAom};

const char* decoderName(Decoder decoder);

// False when libheif has no such AV1 decoder.
bool decoderAvailable(Decoder decoder);

// A benchmark picture: a short name for the tables and the file holding it.
struct PeerFile {
  std::string name;
  std::string path;
};

// The four pictures (a 4K still, the same with alpha, a 5x4 grid of it,
// a 10-bit 4K still), encoded by the library from corpus photos scaled up.
// Files already in dir are reused, so only the first run encodes. False,
// with the reason in *error, when one cannot be made.
bool makePeerFiles(const std::string& dir, std::vector<PeerFile>* files, std::string* error);

// Decoded picture, rows of width * 4 bytes without padding.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Decodes the primary picture of the file bytes to 8-bit RGBA with at most
// `threads` threads, everything (context, picture, pixels) made and freed
// within the call. The pixels are copied to *out unless it is null. False,
// with the reason in *error, on failure.
bool decodeToRgba(Decoder decoder, const uint8_t* data, size_t size, int threads, Rgba* out,
                  std::string* error);

// Peak signal-to-noise ratio over every byte of two pictures of one size.
double psnr(const Rgba& a, const Rgba& b);

}  // namespace oxel::bench::peer

#endif
