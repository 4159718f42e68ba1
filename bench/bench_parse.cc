// Cost of oxelDecoderParse: every corpus file from memory, and generated
// files with many items, to show how the time grows with the item count.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "oxel/oxel.h"
#include "stream/rw_stream.h"

namespace {

using namespace oxel;

using oxel::bench::readFile;

// One decoder parses the same bytes again in each iteration, so its creation is not timed. The
// bytes must outlive the loop because the decoder is given a pointer to them.
void parseOnce(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  oxelDecoder* decoder = oxelDecoderCreate();
  decoder->strictFlags = OXEL_STRICT_DISABLED;
  for (auto _ : state) {
    oxelDecoderSetIOMemory(decoder, bytes.data(), bytes.size());
    if (oxelDecoderParse(decoder) != OXEL_RESULT_OK) {
      state.SkipWithError(decoder->diag.error);
      break;
    }
    benchmark::DoNotOptimize(decoder->image->width);
  }
  oxelDecoderDestroy(decoder);
}

// Writes a still image file with `items` coded items that share three
// properties; item 1 is the primary item. Box sizes are patched by the
// write stream.
std::vector<uint8_t> generateFile(uint32_t items) {
  oxelRWData raw = {nullptr, 0};
  oxelRWStream s;
  oxelRWStreamStart(&s, &raw);
  // The markers are reused for box after box, so each must be finished before it is written again,
  // and inner boxes before the ones around them.
  oxelBoxMarker box, meta, child;
  oxelRWStreamWriteBox(&s, "ftyp", 0, &box);
  oxelRWStreamWriteChars(&s, "avif", 4);
  oxelRWStreamWriteU32(&s, 0);
  oxelRWStreamWriteChars(&s, "avifmif1", 8);
  oxelRWStreamFinishBox(&s, box);

  oxelRWStreamWriteFullBox(&s, "meta", 0, 0, 0, &meta);
  oxelRWStreamWriteFullBox(&s, "hdlr", 0, 0, 0, &child);
  oxelRWStreamWriteU32(&s, 0);
  oxelRWStreamWriteChars(&s, "pict", 4);
  oxelRWStreamWriteZeros(&s, 13);
  oxelRWStreamFinishBox(&s, child);
  // The payload size of 2 is given up front and no marker is taken, so the 16-bit id below
  // completes the box without a finishing call.
  oxelRWStreamWriteFullBox(&s, "pitm", 2, 0, 0, nullptr);
  oxelRWStreamWriteU16(&s, 1);

  // Version 1 has a 32-bit item count, and version 3 of infe a 32-bit item id.
  oxelRWStreamWriteFullBox(&s, "iinf", 0, 1, 0, &child);
  oxelRWStreamWriteU32(&s, items);
  for (uint32_t id = 1; id <= items; ++id) {
    oxelRWStreamWriteFullBox(&s, "infe", 0, 3, 0, &box);
    oxelRWStreamWriteU32(&s, id);
    oxelRWStreamWriteU16(&s, 0);
    oxelRWStreamWriteChars(&s, "av01", 4);
    oxelRWStreamWriteU8(&s, 0);
    oxelRWStreamFinishBox(&s, box);
  }
  oxelRWStreamFinishBox(&s, child);

  oxelBoxMarker iprp, ipco;
  oxelRWStreamWriteBox(&s, "iprp", 0, &iprp);
  // The order of the boxes in here matters: ipma refers to them by position, counting from 1.
  oxelRWStreamWriteBox(&s, "ipco", 0, &ipco);
  oxelRWStreamWriteFullBox(&s, "ispe", 8, 0, 0, nullptr);
  oxelRWStreamWriteU32(&s, 64);
  oxelRWStreamWriteU32(&s, 64);
  oxelRWStreamWriteBox(&s, "av1C", 4, nullptr);
  const uint8_t av1C[4] = {0x81, 0x00, 0x0C, 0x00};
  oxelRWStreamWrite(&s, av1C, 4);
  oxelRWStreamWriteFullBox(&s, "pixi", 4, 0, 0, nullptr);
  const uint8_t pixi[4] = {3, 8, 8, 8};
  oxelRWStreamWrite(&s, pixi, 4);
  oxelRWStreamFinishBox(&s, ipco);
  oxelRWStreamWriteFullBox(&s, "ipma", 0, 1, 0, &box);
  oxelRWStreamWriteU32(&s, items);
  for (uint32_t id = 1; id <= items; ++id) {
    oxelRWStreamWriteU32(&s, id);
    // Three associations follow: ispe (1), av1C (2) and pixi (3). The top bit in 0x82 marks av1C
    // as essential.
    oxelRWStreamWriteU8(&s, 3);
    oxelRWStreamWriteU8(&s, 1);
    oxelRWStreamWriteU8(&s, 0x82);
    oxelRWStreamWriteU8(&s, 3);
  }
  oxelRWStreamFinishBox(&s, box);
  oxelRWStreamFinishBox(&s, iprp);

  // Every item's data is the same 16 bytes at the end of the file.
  oxelRWStreamWriteFullBox(&s, "iloc", 0, 2, 0, &child);
  // Four-byte extent offsets and lengths. The next byte sets the base offset and index sizes to 0,
  // so those fields are absent from the entries.
  oxelRWStreamWriteU8(&s, 0x44);
  oxelRWStreamWriteU8(&s, 0x00);
  oxelRWStreamWriteU32(&s, items);
  // Remembers where the first entry starts, so the extent offsets can be filled in later.
  size_t offsetFields = oxelRWStreamOffset(&s);
  for (uint32_t id = 1; id <= items; ++id) {
    oxelRWStreamWriteU32(&s, id);
    oxelRWStreamWriteU16(&s, 0);
    oxelRWStreamWriteU16(&s, 0);
    oxelRWStreamWriteU16(&s, 1);
    // A placeholder, since the position of the data is known only once all boxes before it are
    // written.
    oxelRWStreamWriteU32(&s, 0);
    oxelRWStreamWriteU32(&s, 16);
  }
  oxelRWStreamFinishBox(&s, child);
  oxelRWStreamFinishBox(&s, meta);

  oxelRWStreamWriteBox(&s, "mdat", 16, nullptr);
  const uint32_t dataOffset = static_cast<uint32_t>(oxelRWStreamOffset(&s));
  // A sequence header OBU (reduced still picture, 64x64, sRGB codes) then
  // filler: enough for the colour lookup.
  const uint8_t sample[16] = {0x0A, 0x0B, 0x18, 0x15, 0x7F, 0xFC, 0x00, 0x10, 0x02, 0x6D, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
  oxelRWStreamWrite(&s, sample, sizeof(sample));
  const size_t end = oxelRWStreamOffset(&s);
  for (uint32_t id = 0; id < items; ++id) {
    // An entry is 4 + 2 + 2 + 2 + 4 + 4 = 18 bytes, with the extent offset 10 bytes in. Here id
    // counts from 0, so the third entry's field is at offsetFields + 46. Changing the entry layout
    // above means changing both numbers.
    oxelRWStreamSetOffset(&s, offsetFields + size_t{id} * 18 + 10);
    oxelRWStreamWriteU32(&s, dataOffset);
  }
  // Goes back to the end so that the stream is not finished while positioned inside iloc.
  oxelRWStreamSetOffset(&s, end);
  oxelRWStreamFinishWrite(&s);
  std::vector<uint8_t> bytes(raw.data, raw.data + raw.size);
  oxelRWDataFree(&raw);
  return bytes;
}

void BM_ParseGeneratedItems(benchmark::State& state) {
  // The file is generated once, outside the timed loop.
  const auto bytes = generateFile(static_cast<uint32_t>(state.range(0)));
  parseOnce(state, bytes);
  // Counting items gives a rate per item, which would stay level across the three sizes if parsing
  // time grew linearly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseGeneratedItems)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One benchmark per corpus file, registered before main runs.
int registerCorpus() {
  const std::string dir = std::string(OXEL_CORPUS_DIR) + "/link-u";
  DIR* d = opendir(dir.c_str());
  // Without the corpus directory no corpus benchmarks are registered, and the generated ones still
  // run.
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    // Both tests check for a suffix. The length guard keeps the subtractions from wrapping: for a
    // four-letter name size() - 5 would equal npos, which is also what a failed rfind returns, and
    // the name would be accepted.
    if (name.size() > 5 && (name.rfind(".avif") == name.size() - 5 || name.rfind(".avifs") == name.size() - 6))
      names.push_back(name);
  }
  closedir(d);
  // readdir gives no particular order, so sorting keeps the benchmark order the same between runs.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // The path is captured by value because the lambda outlives this loop. The file is read only
    // when its benchmark runs, before the timing starts.
    benchmark::RegisterBenchmark(("BM_ParseCorpus/" + name).c_str(), [path](benchmark::State& state) {
      const auto bytes = readFile(path);
      parseOnce(state, bytes);
    })->Unit(benchmark::kMicrosecond);
  }
  return static_cast<int>(names.size());
}
const int kCorpusBenchmarks = registerCorpus();

}  // namespace
