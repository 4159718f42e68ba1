// Decoding through the library, with its default decoder (dav1d when built)
// and with libaom chosen, against decoding the same coded payloads with
// libaom directly, at 1 and 8 threads: what the library adds on top of the
// codec (parse, sample reads, frame assembly) and what dav1d saves.
#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <benchmark/benchmark.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "peak_memory.h"
#include "decode/decoder_data.h"
#include "oxel/oxel.h"

namespace {

using namespace oxel;

// The coded samples of the first `frames` frames, per tile, as the library
// would feed them: streams[tile][frame].
std::vector<std::vector<std::vector<uint8_t>>> codedStreams(const std::vector<uint8_t>& file, int frames) {
  // This stays empty when the bytes can't be set or parsed, and decodeWithLibaom turns an empty
  // result into a skipped benchmark.
  std::vector<std::vector<std::vector<uint8_t>>> streams;
  oxelDecoder* decoder = oxelDecoderCreate();
  // Strict checks are off for this extraction only; decodeWithLibrary leaves the flags at their
  // defaults.
  decoder->strictFlags = OXEL_STRICT_DISABLED;
  if (oxelDecoderSetIOMemory(decoder, file.data(), file.size()) == OXEL_RESULT_OK &&
      oxelDecoderParse(decoder) == OXEL_RESULT_OK) {
    oxelDecoderData* data = decoder->data;
    streams.resize(data->tiles.count);
    for (uint32_t t = 0; t < data->tiles.count; ++t) {
      oxelArray& samples = oxelDecoderDataTile(data, t)->input->samples;
      // Stops at the shorter of the track and the request, so asking for 5 frames of a still
      // yields its single sample.
      for (uint32_t f = 0; f < samples.count && f < static_cast<uint32_t>(frames); ++f) {
        oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&samples, f);
        // Prepare has to succeed before sample->data is read. A sample that fails is left out, so
        // the tiles' lists can differ in length, which is why decodeWithLibaom checks f against
        // each stream.
        if (oxelDecodeSamplePrepare(decoder, sample, 0) == OXEL_RESULT_OK)
          streams[t].emplace_back(sample->data.data, sample->data.data + sample->data.size);
      }
    }
  }
  // The vectors hold their own copies of the payloads by now, so nothing returned points into the
  // decoder.
  oxelDecoderDestroy(decoder);
  return streams;
}

void decodeWithLibrary(benchmark::State& state, const std::string& name, int frames, oxelCodecChoice choice) {
  // Reading the file and creating the decoder happen before the timed loop. The one decoder is
  // then used for all iterations, so its creation is not part of the figures.
  const auto bytes = bench::readFile(bench::corpusPath(name));
  oxelDecoder* decoder = oxelDecoderCreate();
  decoder->maxThreads = static_cast<int32_t>(state.range(0));
  decoder->codecChoice = choice;
  for (auto _ : state) {
    // Each iteration hands over the same bytes and parses again, which puts parsing inside the
    // timing and starts decoding from the first image.
    oxelDecoderSetIOMemory(decoder, bytes.data(), bytes.size());
    if (oxelDecoderParse(decoder) != OXEL_RESULT_OK) {
      state.SkipWithError(decoder->diag.error);
      break;
    }
    // Both limits matter: frames caps the work at what the libaom run is given, and imageCount
    // ends the loop for a file with fewer images.
    for (int f = 0; f < frames && f < decoder->imageCount; ++f) {
      if (oxelDecoderNextImage(decoder) != OXEL_RESULT_OK) {
        state.SkipWithError(decoder->diag.error);
        break;
      }
      benchmark::DoNotOptimize(decoder->image->yuvPlanes[0]);
    }
  }
  oxelDecoderDestroy(decoder);
}

// The same payloads straight into libaom: one context per tile stream, the
// way the library drives it, created and destroyed once per iteration as
// the library does per decode.
void decodeWithLibaom(benchmark::State& state, const std::string& name, int frames) {
  const auto bytes = bench::readFile(bench::corpusPath(name));
  // Parsing and sample reads are done here, before the timed loop, so the loop measures the codec
  // alone.
  const auto streams = codedStreams(bytes, frames);
  // The contexts array below has room for two streams, and the frame loop takes its length from
  // streams[0]. The emptiness test comes first so that streams[0] is not touched when there is
  // none. A grid with more tiles is skipped here.
  if (streams.empty() || streams.size() > 2 || streams[0].empty()) {
    state.SkipWithError("not a one- or two-stream file");
    return;
  }
  for (auto _ : state) {
    aom_codec_ctx_t contexts[2];
    // The fields are threads, width, height and allow_lowbitdepth. The size is left at 0 because
    // it is not known before decoding.
    aom_codec_dec_cfg_t cfg = {static_cast<unsigned int>(state.range(0)), 0, 0, 1};
    for (size_t t = 0; t < streams.size(); ++t) aom_codec_dec_init(&contexts[t], aom_codec_av1_dx(), &cfg, 0);
    // Frames are the outer loop, so two streams are interleaved: frame 0 of tile 0, frame 0 of
    // tile 1, then frame 1 of tile 0. Each stream still sees its own frames in order, which
    // inter-coded frames depend on.
    for (size_t f = 0; f < streams[0].size(); ++f) {
      for (size_t t = 0; t < streams.size(); ++t) {
        if (f >= streams[t].size()) continue;
        if (aom_codec_decode(&contexts[t], streams[t][f].data(), streams[t][f].size(), nullptr) != AOM_CODEC_OK) {
          state.SkipWithError("libaom failed");
          break;
        }
        // A null iterator asks for the first picture of the payload just decoded. The picture
        // belongs to the context, so it is not freed here.
        aom_codec_iter_t iter = nullptr;
        benchmark::DoNotOptimize(aom_codec_get_frame(&contexts[t], &iter));
      }
    }
    for (size_t t = 0; t < streams.size(); ++t) aom_codec_destroy(&contexts[t]);
  }
}

// The file name is relative to the corpus and doubles as the benchmark's name suffix. The frame
// count is an upper limit, not a promise about the file.
struct Case {
  const char* file;
  int frames;
};
// One still of each kind (depths, layouts, alpha, sizes) and a sequence.
const Case kCases[] = {
    {"fox.profile0.8bpc.yuv420.avif", 1},
    {"fox.profile1.10bpc.yuv444.avif", 1},
    {"fox.profile2.12bpc.yuv422.avif", 1},
    {"hato.profile0.8bpc.yuv420.avif", 1},
    {"kimono.avif", 1},
    {"plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif", 1},
    {"red-at-12-oclock-with-color-profile-8bpc.avif", 1},
    {"star-8bpc.avifs", 5},
    {"star-8bpc-with-alpha.avifs", 5},
};

int registerDecodeBenchmarks() {
  for (const Case& c : kCases) {
    // These copies are captured by value because the lambdas run long after this function has
    // returned. Each file gets three benchmarks at two thread counts, so the nine cases make 54
    // runs.
    const std::string file = c.file;
    const int frames = c.frames;
    // The default decoder (dav1d when built), then libaom chosen explicitly.
    benchmark::RegisterBenchmark(("BM_DecodeLibrary/" + file).c_str(),
                                 [file, frames](benchmark::State& s) {
                                   decodeWithLibrary(s, file, frames, OXEL_CODEC_CHOICE_AUTO);
                                 })
        ->Arg(1)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_DecodeLibraryAom/" + file).c_str(),
                                 [file, frames](benchmark::State& s) {
                                   decodeWithLibrary(s, file, frames, OXEL_CODEC_CHOICE_AOM);
                                 })
        ->Arg(1)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Wall-clock time is used here as in the other two, since with 8 threads much of the work
    // happens outside the thread whose CPU time would be counted.
    benchmark::RegisterBenchmark(("BM_DecodeLibaom/" + file).c_str(),
                                 [file, frames](benchmark::State& s) { decodeWithLibaom(s, file, frames); })
        ->Arg(1)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}
// Initialising this constant runs the registration before main, so the benchmarks exist when the
// runner looks for them. The returned 0 only serves to give the initialiser a value.
const int kRegistered = registerDecodeBenchmarks();

// Large pictures made once per process with our encoder from corpus pictures
// scaled up with the library's scaling: what thread counts change.
struct ImageHolder {
  explicit ImageHolder(oxelImage* i) : image(i) {}
  ~ImageHolder() {
    if (image) oxelImageDestroy(image);
  }
  oxelImage* image;
};

// Decodes and then scales the same picture in place. The caller owns the result; null means that
// either step failed, in which case the picture has already been destroyed.
oxelImage* scaledCorpusPicture(const char* name, uint32_t width, uint32_t height) {
  const auto bytes = bench::readFile(bench::corpusPath(name));
  oxelImage* image = oxelImageCreateEmpty();
  oxelDecoder* decoder = oxelDecoderCreate();
  const bool ok = oxelDecoderReadMemory(decoder, image, bytes.data(), bytes.size()) == OXEL_RESULT_OK &&
                  oxelImageScale(image, width, height, &decoder->diag) == OXEL_RESULT_OK;
  oxelDecoderDestroy(decoder);
  if (ok) return image;
  oxelImageDestroy(image);
  return nullptr;
}

// Takes over the encoder and destroys it on success and failure alike, so callers must not use it
// afterwards. Passing in the result of the add call lets a failed add skip finishing; an empty
// vector reports either failure.
std::vector<uint8_t> finishEncode(oxelEncoder* encoder, oxelResult added) {
  std::vector<uint8_t> file;
  oxelRWData output = {nullptr, 0};
  if (added == OXEL_RESULT_OK && oxelEncoderFinish(encoder, &output) == OXEL_RESULT_OK)
    file.assign(output.data, output.data + output.size);
  oxelRWDataFree(&output);
  oxelEncoderDestroy(encoder);
  return file;
}

// The caller has to dispose of the encoder, which both users do by passing it to finishEncode.
oxelEncoder* benchEncoder() {
  oxelEncoder* encoder = oxelEncoderCreate();
  encoder->maxThreads = 8;
  encoder->speed = 8;
  encoder->quality = 70;
  encoder->qualityAlpha = 70;
  return encoder;
}

std::vector<uint8_t> encodeStill(const char* name, uint32_t width, uint32_t height) {
  ImageHolder picture(scaledCorpusPicture(name, width, height));
  if (!picture.image) return {};
  oxelEncoder* encoder = benchEncoder();
  return finishEncode(encoder, oxelEncoderAddImage(encoder, picture.image, 1, OXEL_ADD_IMAGE_FLAG_SINGLE));
}

// columns x rows cells of cell x cell pixels cut from one scaled picture.
std::vector<uint8_t> encodeGrid(const char* name, uint32_t columns, uint32_t rows, uint32_t cell) {
  // The picture is scaled to the exact size of the grid: 5 x 4 cells of 512 need 2560 x 2048, so
  // no cell reaches past an edge.
  ImageHolder picture(scaledCorpusPicture(name, columns * cell, rows * cell));
  if (!picture.image) return {};
  // Holders sit behind unique_ptr so that growing the vector moves pointers and never copies a
  // holder, which would destroy its picture twice.
  std::vector<std::unique_ptr<ImageHolder>> cells;
  std::vector<const oxelImage*> pointers;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      // For column 3, row 2 and 512-pixel cells this is x 1536, y 1024, size 512 x 512.
      const oxelCropRect rect = {c * cell, r * cell, cell, cell};
      oxelImage view;
      memset(&view, 0, sizeof(view));
      cells.push_back(std::make_unique<ImageHolder>(oxelImageCreateEmpty()));
      if (oxelImageSetViewRect(&view, picture.image, &rect) != OXEL_RESULT_OK ||
          oxelImageCopy(cells.back()->image, &view, OXEL_PLANES_ALL) != OXEL_RESULT_OK) {
        return {};
      }
      // Cells are appended row by row, so cell (r, c) is at r * columns + c. Swapping the two
      // loops would scramble the grid.
      pointers.push_back(cells.back()->image);
    }
  }
  oxelEncoder* encoder = benchEncoder();
  return finishEncode(encoder,
                      oxelEncoderAddImageGrid(encoder, columns, rows, pointers.data(), OXEL_ADD_IMAGE_FLAG_SINGLE));
}

enum class BigFile { k4K, k4KAlpha, kGrid5x4 };

const std::vector<uint8_t>& bigFile(BigFile which) {
  // All three files are built on the first call, whichever one is asked for, and kept for the
  // process. A failed encode stays as an empty vector and is not retried.
  static const std::vector<uint8_t> still4K = encodeStill("hato.profile0.8bpc.yuv420.avif", 3840, 2160);
  static const std::vector<uint8_t> alpha4K =
      encodeStill("plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif", 3840, 2160);
  static const std::vector<uint8_t> grid = encodeGrid("hato.profile0.8bpc.yuv420.avif", 5, 4, 512);
  switch (which) {
    case BigFile::k4K:
      return still4K;
    case BigFile::k4KAlpha:
      return alpha4K;
    default:
      return grid;
  }
}

// Parse, decode and convert to RGBA8, as an application showing the file
// would; the pixel buffer is the caller's.
bool decodeToRGBA(oxelDecoder* decoder, const std::vector<uint8_t>& file, int threads, oxelRGBImage* rgb) {
  decoder->maxThreads = threads;
  if (oxelDecoderSetIOMemory(decoder, file.data(), file.size()) != OXEL_RESULT_OK ||
      oxelDecoderParse(decoder) != OXEL_RESULT_OK || oxelDecoderNextImage(decoder) != OXEL_RESULT_OK) {
    return false;
  }
  // Null pixels mark the first use of rgb, so the caller must zero it beforehand. Later calls
  // reuse the buffer, which relies on every call with the same rgb decoding a picture of the same
  // size and is why only the first one pays for the allocation.
  if (!rgb->pixels) {
    oxelRGBImageSetDefaults(rgb, decoder->image);
    rgb->format = OXEL_RGB_FORMAT_RGBA;
    rgb->depth = 8;
    if (oxelRGBImageAllocatePixels(rgb) != OXEL_RESULT_OK) return false;
  }
  // Set after the defaults above so that they can't replace it.
  rgb->maxThreads = threads;
  return oxelImageYUVToRGB(decoder->image, rgb) == OXEL_RESULT_OK;
}

void BM_DecodeToRGBA(benchmark::State& state, BigFile which) {
  // Fetched ahead of the loop because the first call may have to encode the big files, which must
  // not be timed.
  const std::vector<uint8_t>& file = bigFile(which);
  if (file.empty()) {
    state.SkipWithError("the file could not be made");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  oxelDecoder* decoder = oxelDecoderCreate();
  oxelRGBImage rgb;
  memset(&rgb, 0, sizeof(rgb));
  for (auto _ : state) {
    if (!decodeToRGBA(decoder, file, threads, &rgb)) {
      state.SkipWithError(decoder->diag.error);
      break;
    }
    benchmark::DoNotOptimize(rgb.pixels);
  }
  oxelRGBImageFreePixels(&rgb);
  oxelDecoderDestroy(decoder);
}

// The peak resident set of a process that decodes the file once to RGBA8.
void BM_DecodePeakMemory(benchmark::State& state, BigFile which) {
  const std::vector<uint8_t>& file = bigFile(which);
  const int threads = static_cast<int>(state.range(0));
  bench::PeakMemory peak;
  for (auto _ : state) {
    peak = bench::measurePeakMemory([&] {
      // Decoder and pixel buffer are created inside the measured callback so that their memory
      // counts towards the peak.
      oxelDecoder* decoder = oxelDecoderCreate();
      oxelRGBImage rgb;
      memset(&rgb, 0, sizeof(rgb));
      const bool ok = decodeToRGBA(decoder, file, threads, &rgb);
      oxelRGBImageFreePixels(&rgb);
      oxelDecoderDestroy(decoder);
      return ok;
    });
    if (!peak.ok) {
      state.SkipWithError("the child failed");
      break;
    }
  }
  // The starting figure is reported beside the peak, so the decode's own share can be read as the
  // difference.
  state.counters["peak_MB"] = peak.peakMB;
  state.counters["start_MB"] = peak.baselineMB;
}

int registerThreadBenchmarks() {
  const struct {
    const char* name;
    BigFile file;
  } files[] = {{"4K", BigFile::k4K}, {"4K_alpha", BigFile::k4KAlpha}, {"grid_5x4_512", BigFile::kGrid5x4}};
  for (const auto& f : files) {
    const BigFile which = f.file;
    benchmark::RegisterBenchmark((std::string("BM_DecodeToRGBA/") + f.name).c_str(),
                                 [which](benchmark::State& s) { BM_DecodeToRGBA(s, which); })
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // A single iteration is enough because the result is a memory peak, not an averaged time.
  benchmark::RegisterBenchmark("BM_DecodePeakMemory/4K_alpha",
                               [](benchmark::State& s) { BM_DecodePeakMemory(s, BigFile::k4KAlpha); })
      ->Arg(1)
      ->Arg(8)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return 0;
}
const int kThreadBenchmarksRegistered = registerThreadBenchmarks();

}  // namespace
