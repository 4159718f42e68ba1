// Throughput of the foundation pieces every decode and encode goes through:
// the box-header walk, the write stream, and plane copies.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench_util.h"
#include "oxel/oxel.h"
#include "stream/ro_stream.h"
#include "stream/rw_stream.h"

namespace {

using namespace oxel;

std::vector<uint8_t> readCorpusFile(const char* name) { return oxel::bench::readFile(oxel::bench::corpusPath(name)); }

// Many small boxes: the cost of one header read and skip.
void BM_BoxHeaderWalk(benchmark::State& state) {
  std::vector<uint8_t> file;
  for (int i = 0; i < 4096; ++i) {
    // A big-endian size of 16 that includes the 8-byte header, the type, then 8 bytes of payload.
    // The 4096 copies make 65536 bytes.
    const uint8_t box[16] = {0, 0, 0, 16, 'f', 'r', 'e', 'e', 0, 1, 2, 3, 4, 5, 6, 7};
    file.insert(file.end(), box, box + sizeof(box));
  }
  const oxelROData span = {file.data(), file.size()};
  for (auto _ : state) {
    oxelROStream s;
    oxelROStreamStart(&s, &span, nullptr, "bench");
    size_t boxes = 0;
    // The walk ends when the span is used up. A failed read or skip also ends it, so bad data
    // can't make it spin.
    while (oxelROStreamHasBytesLeft(&s, 1)) {
      oxelBoxHeader header;
      if (!oxelROStreamReadAnyBoxHeader(&s, &header, true) || !oxelROStreamSkip(&s, header.size)) break;
      ++boxes;
    }
    benchmark::DoNotOptimize(boxes);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_BoxHeaderWalk);

void BM_PeekCorpusFile(benchmark::State& state) {
  const auto file = readCorpusFile("fox.profile0.8bpc.yuv420.avif");
  if (file.empty()) {
    state.SkipWithError("corpus file missing");
    return;
  }
  const oxelROData input = {file.data(), file.size()};
  for (auto _ : state) benchmark::DoNotOptimize(oxelPeekCompatibleFileType(&input));
}
BENCHMARK(BM_PeekCorpusFile);

// Writing a file-sized output in small fields, as the container writer does.
void BM_WriteStreamFields(benchmark::State& state) {
  const size_t fields = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // The output starts out null in every iteration, so growing the buffer from nothing is part of
    // what is timed.
    oxelRWData raw = {nullptr, 0};
    oxelRWStream s;
    oxelRWStreamStart(&s, &raw);
    for (size_t i = 0; i < fields; ++i) oxelRWStreamWriteU32(&s, static_cast<uint32_t>(i));
    oxelRWStreamFinishWrite(&s);
    benchmark::DoNotOptimize(raw.data);
    oxelRWDataFree(&raw);
  }
  // Each field is 4 bytes, so the larger argument, 1 << 20 fields, writes 4 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fields) * 4);
}
BENCHMARK(BM_WriteStreamFields)->Arg(1 << 12)->Arg(1 << 20);

// A deep copy of a 1080p 10-bit 4:2:0 frame with alpha.
void BM_ImageCopy1080p(benchmark::State& state) {
  oxelImage* src = oxelImageCreate(1920, 1080, 10, OXEL_PIXEL_FORMAT_YUV420);
  oxelImage* dst = oxelImageCreateEmpty();
  if (!src || !dst || oxelImageAllocatePlanes(src, OXEL_PLANES_ALL) != OXEL_RESULT_OK) {
    state.SkipWithError("allocation failed");
    return;
  }
  // Index 3 is the alpha plane. Filling all four planes before the loop means the timed copy reads
  // memory that has already been written.
  for (int c = 0; c < 4; ++c)
    memset(oxelImagePlane(src, c), 0x11, size_t{oxelImagePlaneRowBytes(src, c)} * oxelImagePlaneHeight(src, c));
  // The same destination is copied into each time, so iterations after the first start with a
  // picture that is already filled.
  for (auto _ : state) {
    if (oxelImageCopy(dst, src, OXEL_PLANES_ALL) != OXEL_RESULT_OK) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(dst->yuvPlanes[0]);
  }
  // Two bytes per sample and 5/2 samples per pixel: one luma, one alpha and two chroma planes of a
  // quarter each. That is 10368000 bytes per copy. Multiplying by 5 before halving keeps the
  // integer arithmetic exact.
  state.SetBytesProcessed(state.iterations() * int64_t{1920} * 1080 * 2 * 5 / 2);
  oxelImageDestroy(src);
  oxelImageDestroy(dst);
}
BENCHMARK(BM_ImageCopy1080p);

}  // namespace
