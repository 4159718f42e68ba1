// Decoding through the library, with its default decoder (dav1d when built)
// and with libaom chosen, against decoding the same coded payloads with
// libaom directly, at 1 and 8 threads: what the library adds on top of the
// codec (parse, sample reads, frame assembly) and what dav1d saves.
#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "decode/decoder_data.h"
#include "oxel/oxel.h"

namespace {

using namespace oxel;

// The coded samples of the first `frames` frames, per tile, as the library
// would feed them: streams[tile][frame].
std::vector<std::vector<std::vector<uint8_t>>> codedStreams(const std::vector<uint8_t>& file, int frames) {
  std::vector<std::vector<std::vector<uint8_t>>> streams;
  oxelDecoder* decoder = oxelDecoderCreate();
  decoder->strictFlags = OXEL_STRICT_DISABLED;
  if (oxelDecoderSetIOMemory(decoder, file.data(), file.size()) == OXEL_RESULT_OK &&
      oxelDecoderParse(decoder) == OXEL_RESULT_OK) {
    oxelDecoderData* data = decoder->data;
    streams.resize(data->tiles.count);
    for (uint32_t t = 0; t < data->tiles.count; ++t) {
      oxelArray& samples = oxelDecoderDataTile(data, t)->input->samples;
      for (uint32_t f = 0; f < samples.count && f < static_cast<uint32_t>(frames); ++f) {
        oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&samples, f);
        if (oxelDecodeSamplePrepare(decoder, sample, 0) == OXEL_RESULT_OK)
          streams[t].emplace_back(sample->data.data, sample->data.data + sample->data.size);
      }
    }
  }
  oxelDecoderDestroy(decoder);
  return streams;
}

void decodeWithLibrary(benchmark::State& state, const std::string& name, int frames, oxelCodecChoice choice) {
  const auto bytes = bench::readFile(bench::corpusPath(name));
  oxelDecoder* decoder = oxelDecoderCreate();
  decoder->maxThreads = static_cast<int32_t>(state.range(0));
  decoder->codecChoice = choice;
  for (auto _ : state) {
    oxelDecoderSetIOMemory(decoder, bytes.data(), bytes.size());
    if (oxelDecoderParse(decoder) != OXEL_RESULT_OK) {
      state.SkipWithError(decoder->diag.error);
      break;
    }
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
  const auto streams = codedStreams(bytes, frames);
  if (streams.empty() || streams.size() > 2 || streams[0].empty()) {
    state.SkipWithError("not a one- or two-stream file");
    return;
  }
  for (auto _ : state) {
    aom_codec_ctx_t contexts[2];
    aom_codec_dec_cfg_t cfg = {static_cast<unsigned int>(state.range(0)), 0, 0, 1};
    for (size_t t = 0; t < streams.size(); ++t) aom_codec_dec_init(&contexts[t], aom_codec_av1_dx(), &cfg, 0);
    for (size_t f = 0; f < streams[0].size(); ++f) {
      for (size_t t = 0; t < streams.size(); ++t) {
        if (f >= streams[t].size()) continue;
        if (aom_codec_decode(&contexts[t], streams[t][f].data(), streams[t][f].size(), nullptr) != AOM_CODEC_OK) {
          state.SkipWithError("libaom failed");
          break;
        }
        aom_codec_iter_t iter = nullptr;
        benchmark::DoNotOptimize(aom_codec_get_frame(&contexts[t], &iter));
      }
    }
    for (size_t t = 0; t < streams.size(); ++t) aom_codec_destroy(&contexts[t]);
  }
}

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
    benchmark::RegisterBenchmark(("BM_DecodeLibaom/" + file).c_str(),
                                 [file, frames](benchmark::State& s) { decodeWithLibaom(s, file, frames); })
        ->Arg(1)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}
const int kRegistered = registerDecodeBenchmarks();

}  // namespace
