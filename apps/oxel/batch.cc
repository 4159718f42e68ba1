/*
 * Turns a list of inputs into one converter run per file and reports on them together. planBatch
 * comes first: it names the outputs and refuses a plan in which files would collide. runBatch then
 * builds an argument list for each file from the shared options and lets a pool of threads take
 * files by index. Each file's exit code and messages land in its own slot, and the summary reads
 * those slots after the threads have joined.
 */
#include "batch.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "progress.h"

namespace oxeltool {

namespace {

uint64_t fileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

struct FileResult {
  int exitCode = kExitOk;
  std::string messages;
};

}  // namespace

std::vector<std::string> optionArguments(const std::vector<ParsedOption>& options,
                                         const std::vector<OptionSpec>& specs, const std::vector<std::string>& drop) {
  std::vector<std::string> args;
  for (const ParsedOption& o : options) {
    if (std::find(drop.begin(), drop.end(), o.name) != drop.end()) continue;
    bool takesValue = false;
    for (const OptionSpec& spec : specs)
      if (o.name == spec.name) takesValue = spec.takesValue;
    args.push_back(takesValue ? o.name + "=" + o.value : o.name);
  }
  return args;
}

std::string batchOutputPath(const std::string& input, const std::string& folder, const std::string& extension) {
  const size_t slash = input.find_last_of('/');
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // Only the last extension goes, and a dot in first place is part of the name: with ".avif",
  // "in/a.b.png" becomes "in/a.b.avif" and ".photo" becomes ".photo.avif".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += extension;
  if (folder.empty()) return slash == std::string::npos ? name : input.substr(0, slash + 1) + name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// files is filled as the loop goes, so after a refusal it may hold part of the plan; go by the
// exit code.
int planBatch(const std::vector<std::string>& inputs, const std::string& folder, const std::string& extension,
              std::vector<BatchFile>* files, std::string* error) {
  if (!folder.empty() && !checkOutputFolder(folder, error)) return kExitFailure;
  std::vector<std::string> outputs;
  for (const std::string& input : inputs) {
    if (isStandardStream(input)) {
      *error = "standard input (-) has no name to make an output from; convert it alone with -o";
      return kExitUsage;
    }
    const std::string output = batchOutputPath(input, folder, extension);
    // Inputs such as a.png and a.jpg lose what told them apart, and two workers would write the
    // same file.
    if (std::find(outputs.begin(), outputs.end(), output) != outputs.end()) {
      *error = "two inputs would both be written to " + output;
      return kExitUsage;
    }
    outputs.push_back(output);
    files->push_back({input, output});
  }
  return checkOutputs(inputs, outputs, error);
}

int runBatch(const char* command, const std::vector<std::string>& options, const std::vector<BatchFile>& files,
             int jobsGiven, bool quiet, FileCommand run) {
  const auto start = std::chrono::steady_clock::now();
  const int cores = onlineProcessorCount();
  const int count = static_cast<int>(files.size());
  // On 8 cores, 3 files get 3 workers with --jobs=2 each (8 / 3), while a given job count of 4
  // allows 2 workers. The outer max keeps one worker when files is empty or jobsGiven exceeds the
  // cores.
  int workers = std::max(1, std::min(count, jobsGiven > 0 ? cores / jobsGiven : cores));
  std::vector<std::string> base = options;
  if (jobsGiven <= 0) base.push_back("--jobs=" + std::to_string(std::max(1, cores / workers)));
  base.push_back("--quiet");

  // Each file's own progress display would fight the batch's line.
  Progress::disable();
  const bool terminal = isatty(STDERR_FILENO) == 1;
  // Sized before the threads start, so a worker can write its slot without the lock: the vector
  // never moves and no two workers hold the same index.
  std::vector<FileResult> results(files.size());
  std::atomic<size_t> next(0);
  std::mutex lock;
  int done = 0;
  int failed = 0;
  const auto report = [&]() {
    if (quiet) return;
    fprintf(stderr, terminal ? "\roxel %s: %d/%d files, %d failed\033[K" : "oxel %s: %d/%d files, %d failed\n", command,
            done, count, failed);
    fflush(stderr);
  };
  const auto work = [&]() {
    for (;;) {
      const size_t i = next++;
      if (i >= files.size()) return;
      std::vector<std::string> args = base;
      args.push_back("--output=" + files[i].output);
      // The "--" keeps an input whose name starts with a dash from being read as an option.
      args.push_back("--");
      args.push_back(files[i].input);
      std::vector<char*> argv;
      // The pointers lead into args, which must stay unchanged until run returns.
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      FileResult& result = results[i];
      // The sink belongs to the calling thread, so it is set inside the worker, and messages of
      // files running side by side stay apart.
      setMessageSink(&result.messages);
      result.exitCode = run(static_cast<int>(args.size()), argv.data());
      setMessageSink(nullptr);
      std::lock_guard<std::mutex> guard(lock);
      ++done;
      if (result.exitCode != kExitOk) ++failed;
      // Warnings of files that worked are shown as they come.
      if (result.exitCode == kExitOk && !result.messages.empty()) {
        if (terminal && !quiet) fputs("\r\033[K", stderr);
        fputs(result.messages.c_str(), stderr);
      }
      report();
    }
  };
  if (terminal) report();
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  // Joining makes the results and counts final, so the code below reads them without the lock.
  for (std::thread& thread : pool) thread.join();
  if (terminal && !quiet) fputs("\r\033[K", stderr);

  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (results[i].exitCode != kExitOk) continue;
    bytesIn += fileSize(files[i].input);
    bytesOut += fileSize(files[i].output);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!quiet) {
    printf("oxel %s: %d files: %d done, %d failed, %llu bytes in, %llu bytes out, in %.2f s\n", command, count,
           count - failed, failed, static_cast<unsigned long long>(bytesIn), static_cast<unsigned long long>(bytesOut),
           seconds);
    fflush(stdout);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (results[i].exitCode == kExitOk) continue;
    fprintf(stderr, "oxel %s: failed: %s\n", command, files[i].input.c_str());
    fputs(results[i].messages.c_str(), stderr);
  }
  return failed ? kExitFailure : kExitOk;
}

}  // namespace oxeltool
