// oxel_bench_peer: decoding time and peak memory of the library against
// libheif (with dav1d and with libaom) on the same files, to 8-bit RGBA.
//
//   oxel_bench_peer [--files=still,alpha,grid,10bit] [--threads=1,4,8]
//                   [--dir=DIR] [benchmark flags]
//     times every decoder on every file and thread count (median of the
//     repetitions, 5 unless --benchmark_repetitions says otherwise), then
//     prints the ratios ours / libheif;
//   oxel_bench_peer --memory [--runs=N] [--files=...] [--threads=...]
//     decodes once per child process and prints the peak resident memory
//     (median of N runs, 3 by default) and the ratios.
//
// Before either, every file is decoded once by each decoder and the RGBA
// results are compared, so that both sides are known to do the same work.
#include <benchmark/benchmark.h>
#include <libheif/heif.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "bench_util.h"
#include "oxel/oxel.h"

namespace {

using namespace oxel::bench;
using namespace oxel::bench::peer;

// The lowest PSNR between two decoders' RGBA accepted as the same picture:
// the YUV to RGB formulas differ in rounding, not in content.
constexpr double kMinPsnr = 40.0;

struct Options {
  bool memory = false;
  int memoryRuns = 3;
  std::string dir = OXEL_BENCH_PEER_DIR;
  std::vector<std::string> files;  // empty: all
  std::vector<int> threads = {1, 4, 8};
};

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

// Takes this program's own flags out of argv, leaving the benchmark
// library's. False for a malformed one.
bool parseOptions(int* argc, char** argv, Options* options) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memory") {
      options->memory = true;
    } else if (arg.rfind("--runs=", 0) == 0) {
      options->memoryRuns = atoi(arg.c_str() + 7);
      if (options->memoryRuns < 1) return false;
    } else if (arg.rfind("--dir=", 0) == 0) {
      options->dir = arg.substr(6);
    } else if (arg.rfind("--files=", 0) == 0) {
      options->files = splitCommas(arg.substr(8));
    } else if (arg.rfind("--threads=", 0) == 0) {
      options->threads.clear();
      for (const std::string& t : splitCommas(arg.substr(10))) {
        const int n = atoi(t.c_str());
        if (n < 1) return false;
        options->threads.push_back(n);
      }
      if (options->threads.empty()) return false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  return true;
}

std::vector<PeerFile> selectFiles(const std::vector<PeerFile>& all, const std::vector<std::string>& names) {
  if (names.empty()) return all;
  std::vector<PeerFile> selected;
  for (const PeerFile& file : all)
    if (std::find(names.begin(), names.end(), file.name) != names.end()) selected.push_back(file);
  return selected;
}

std::vector<Decoder> availableDecoders() {
  std::vector<Decoder> decoders;
  for (Decoder decoder : kDecoders) {
    if (decoderAvailable(decoder))
      decoders.push_back(decoder);
    else
      fprintf(stderr, "Skipping %s: libheif has no such AV1 decoder\n", decoderName(decoder));
  }
  return decoders;
}

// Every decoder against ours: same size, PSNR at least kMinPsnr.
bool checkSameWork(const std::vector<PeerFile>& files, const std::vector<Decoder>& decoders) {
  bool ok = true;
  for (const PeerFile& file : files) {
    const std::vector<uint8_t> bytes = readFile(file.path);
    std::string error;
    Rgba reference;
    if (!decodeToRgba(Decoder::kOurs, bytes.data(), bytes.size(), 8, &reference, &error)) {
      fprintf(stderr, "%s: ours: %s\n", file.name.c_str(), error.c_str());
      ok = false;
      continue;
    }
    printf("check %-6s %ux%u:", file.name.c_str(), reference.width, reference.height);
    for (Decoder decoder : decoders) {
      if (decoder == Decoder::kOurs) continue;
      Rgba other;
      if (!decodeToRgba(decoder, bytes.data(), bytes.size(), 8, &other, &error)) {
        printf(" %s failed (%s)", decoderName(decoder), error.c_str());
        ok = false;
      } else if (other.width != reference.width || other.height != reference.height) {
        printf(" %s gives %ux%u", decoderName(decoder), other.width, other.height);
        ok = false;
      } else {
        const double p = psnr(reference, other);
        printf(" %s %.1f dB", decoderName(decoder), p);
        if (p < kMinPsnr) ok = false;
      }
    }
    printf("\n");
  }
  if (!ok) fprintf(stderr, "The decoders do not agree (PSNR below %.0f dB or a failure): not comparing.\n", kMinPsnr);
  return ok;
}

// ---------------------------------------------------------------- timing

std::string benchmarkName(const PeerFile& file, Decoder decoder, int threads) {
  return "peer/" + file.name + "/" + decoderName(decoder) + "/threads:" + std::to_string(threads);
}

// Prints as usual and keeps each benchmark's median (or only) real and
// process CPU times in milliseconds.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(OutputOptions options) : ConsoleReporter(options) {}
  struct Times {
    double real = -1.0;
    double cpu = -1.0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      const Times times = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = times;
      else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
        singles_[name] = times;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Negative times when the benchmark did not run.
  Times times(const std::string& name) const {
    auto median = medians_.find(name);
    if (median != medians_.end()) return median->second;
    auto single = singles_.find(name);
    return single != singles_.end() ? single->second : Times();
  }

 private:
  std::map<std::string, Times> medians_;
  std::map<std::string, Times> singles_;
};

// A right-aligned number, or "-" for a missing one (negative).
void printCell(double value, int width, int precision) {
  if (value < 0)
    printf(" %*s", width, "-");
  else
    printf(" %*.*f", width, precision, value);
}

double ratio(double ours, double theirs) { return ours < 0 || theirs <= 0 ? -1.0 : ours / theirs; }

// At one thread no slower than libheif with dav1d; at four, at most 0.8 of
// its time (0.6 on the grid, whose cells decode in parallel).
const char* timeGoal(const std::string& file, int threads, double ratioDav1d) {
  if (ratioDav1d < 0) return "";
  if (threads == 1) return ratioDav1d <= 1.0 ? "ok" : "MISS";
  if (threads == 4) return ratioDav1d <= (file == "grid" ? 0.6 : 0.8) ? "ok" : "MISS";
  return "";
}

int runTiming(int argc, char** argv, const std::vector<PeerFile>& files, const std::vector<Decoder>& decoders,
              const Options& options) {
  std::map<std::string, std::vector<uint8_t>> bytes;
  for (const PeerFile& file : files) bytes[file.name] = readFile(file.path);
  for (const PeerFile& file : files) {
    for (int threads : options.threads) {
      for (Decoder decoder : decoders) {
        const std::vector<uint8_t>* data = &bytes[file.name];
        benchmark::RegisterBenchmark(benchmarkName(file, decoder, threads).c_str(),
                                     [decoder, data, threads](benchmark::State& state) {
                                       std::string error;
                                       for (auto _ : state) {
                                         if (!decodeToRgba(decoder, data->data(), data->size(), threads, nullptr,
                                                           &error)) {
                                           state.SkipWithError(error.c_str());
                                           break;
                                         }
                                       }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
      }
    }
  }

  // Colour only on a terminal, unless turned off as for the default
  // reporter (which a reporter of one's own does not consult).
  bool color = isatty(STDOUT_FILENO);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--benchmark_color=false") == 0 || strcmp(argv[i], "--benchmark_color=no") == 0) color = false;
  }
  // Five repetitions, of which only the statistics are shown, unless the
  // command line asks otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false, displayGiven = false;
  for (int i = 1; i < argc; ++i) {
    repetitionsGiven |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    displayGiven |= strncmp(argv[i], "--benchmark_display_aggregates_only", 35) == 0;
  }
  static char defaultRepetitions[] = "--benchmark_repetitions=5";
  static char defaultDisplay[] = "--benchmark_display_aggregates_only=true";
  if (!repetitionsGiven) args.push_back(defaultRepetitions);
  if (!displayGiven) args.push_back(defaultDisplay);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\nMedian real time per decode to RGBA8, ms (ours: codec \"%s\"; ratios: ours / libheif)\n",
         oxelCodecName(OXEL_CODEC_CHOICE_AUTO, OXEL_CODEC_FLAG_CAN_DECODE));
  printf("%-6s %7s %9s %12s %13s %11s %11s %11s %14s %5s\n", "file", "threads", "ours_ms", "ours_aom_ms",
         "heif_dav1d_ms", "heif_aom_ms", "ratio_dav1d", "ratio_aom", "ratio_aom_aom", "goal");
  // Cores kept busy: process CPU time over real time, which shows whether
  // a decoder keeps to the thread count it was given.
  char header[160];
  snprintf(header, sizeof(header), "\nCores busy (process CPU time / real time)\n%-6s %7s %12s %12s %12s %12s\n",
           "file", "threads", "ours", "ours_aom", "heif_dav1d", "heif_aom");
  std::string cores = header;
  for (const PeerFile& file : files) {
    for (int threads : options.threads) {
      MedianReporter::Times t[4];
      bool any = false;
      for (Decoder decoder : kDecoders) {
        t[static_cast<int>(decoder)] = reporter.times(benchmarkName(file, decoder, threads));
        any |= t[static_cast<int>(decoder)].real >= 0;
      }
      if (!any) continue;
      const double ours = t[0].real, oursAom = t[1].real, dav1d = t[2].real, aom = t[3].real;
      printf("%-6s %7d", file.name.c_str(), threads);
      printCell(ours, 9, 1);
      printCell(oursAom, 12, 1);
      printCell(dav1d, 13, 1);
      printCell(aom, 11, 1);
      printCell(ratio(ours, dav1d), 11, 2);
      printCell(ratio(ours, aom), 11, 2);
      printCell(ratio(oursAom, aom), 14, 2);
      printf(" %5s\n", timeGoal(file.name, threads, ratio(ours, dav1d)));
      char line[160];
      int at = snprintf(line, sizeof(line), "%-6s %7d", file.name.c_str(), threads);
      for (const MedianReporter::Times& times : t) {
        const double busy = ratio(times.cpu, times.real);
        at += busy < 0 ? snprintf(line + at, sizeof(line) - at, " %12s", "-")
                       : snprintf(line + at, sizeof(line) - at, " %12.2f", busy);
      }
      cores += line;
      cores += "\n";
    }
  }
  printf("%s", cores.c_str());
  return 0;
}

// ---------------------------------------------------------------- memory

// Peak resident kilobytes of a child that reads the file and, unless
// decoder is null, decodes it once; negative on failure. The child starts
// from this light process (it has decoded nothing), so its peak is the
// decode's plus a small common base, shown by the run without a decoder.
long childPeakKilobytes(const std::string& path, const Decoder* decoder, int threads) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const std::vector<uint8_t> bytes = readFile(path);
    bool ok = !bytes.empty();
    std::string error;
    if (ok && decoder) ok = decodeToRgba(*decoder, bytes.data(), bytes.size(), threads, nullptr, &error);
    if (!ok) fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

double medianPeakMegabytes(const std::string& path, const Decoder* decoder, int threads, int runs) {
  std::vector<long> peaks;
  for (int run = 0; run < runs; ++run) {
    const long kilobytes = childPeakKilobytes(path, decoder, threads);
    if (kilobytes < 0) return -1.0;
    peaks.push_back(kilobytes);
  }
  std::sort(peaks.begin(), peaks.end());
  return peaks[peaks.size() / 2] / 1024.0;
}

int runMemory(const std::vector<PeerFile>& files, const std::vector<Decoder>& decoders, const Options& options) {
  printf("\nPeak resident memory of one decode to RGBA8 in a child process, MB, median of %d "
         "(ours: codec \"%s\"; base: reading the file only; ratios: ours / libheif)\n",
         options.memoryRuns, oxelCodecName(OXEL_CODEC_CHOICE_AUTO, OXEL_CODEC_FLAG_CAN_DECODE));
  printf("%-6s %7s %7s %8s %11s %13s %11s %11s %11s %5s\n", "file", "threads", "base_mb", "ours_mb", "ours_aom_mb",
         "heif_dav1d_mb", "heif_aom_mb", "ratio_dav1d", "ratio_aom", "goal");
  for (const PeerFile& file : files) {
    for (int threads : options.threads) {
      double mb[4] = {-1.0, -1.0, -1.0, -1.0};
      for (Decoder decoder : decoders)
        mb[static_cast<int>(decoder)] = medianPeakMegabytes(file.path, &decoder, threads, options.memoryRuns);
      const double base = medianPeakMegabytes(file.path, nullptr, threads, options.memoryRuns);
      const double ratioDav1d = ratio(mb[0], mb[2]);
      printf("%-6s %7d", file.name.c_str(), threads);
      printCell(base, 7, 1);
      printCell(mb[0], 8, 1);
      printCell(mb[1], 11, 1);
      printCell(mb[2], 13, 1);
      printCell(mb[3], 11, 1);
      printCell(ratioDav1d, 11, 2);
      printCell(ratio(mb[0], mb[3]), 11, 2);
      // At most 1.2 times libheif with dav1d on the still with alpha.
      const char* goal = file.name != "alpha" || ratioDav1d < 0 ? "" : ratioDav1d <= 1.2 ? "ok" : "MISS";
      printf(" %5s\n", goal);
      fflush(stdout);
    }
  }
  return 0;
}

// Encoding the pictures takes far more memory than decoding them; in a
// child of its own it leaves the measuring parent light.
bool makeFilesInChild(const std::string& dir) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<PeerFile> files;
    std::string error;
    const bool ok = makePeerFiles(dir, &files, &error);
    if (!ok) fprintf(stderr, "%s\n", error.c_str());
    fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(&argc, argv, &options)) {
    fprintf(stderr, "usage: %s [--memory [--runs=N]] [--files=still,alpha,grid,10bit] [--threads=1,4,8] "
                    "[--dir=DIR] [benchmark flags]\n", argv[0]);
    return 2;
  }
  if (options.memory && !makeFilesInChild(options.dir)) return 1;
  std::vector<PeerFile> all;
  std::string error;
  if (!makePeerFiles(options.dir, &all, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::vector<PeerFile> files = selectFiles(all, options.files);
  if (files.empty()) {
    fprintf(stderr, "No such file; the files are still, alpha, grid and 10bit\n");
    return 2;
  }

  heif_init(nullptr);
  char versions[256];
  oxelCodecVersions(versions);
  printf("oxel %s (%s), libheif %s\n", oxelVersion(), versions, heif_get_version());
  const std::vector<Decoder> decoders = availableDecoders();
  int rc;
  if (options.memory) {
    // Checked in a child too: the parent stays as light as the children
    // start.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const bool same = checkSameWork(files, decoders);
      fflush(nullptr);
      _exit(same ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    rc = runMemory(files, decoders, options);
  } else {
    if (!checkSameWork(files, decoders)) return 1;
    rc = runTiming(argc, argv, files, decoders, options);
  }
  heif_deinit();
  return rc;
}
