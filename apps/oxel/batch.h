#ifndef OXEL_APPS_OXEL_BATCH_H
#define OXEL_APPS_OXEL_BATCH_H

// Several inputs converted one by one into outputs of their own, by a pool
// of worker threads, with one progress line and a summary for the batch.

#include <string>
#include <vector>

#include "cli.h"

namespace oxeltool {

struct BatchFile {
  std::string input;
  std::string output;
};

// A sub-command run on one file: its arguments are the batch's options
// followed by "--output=OUT" and the input.
using FileCommand = int (*)(int argc, char** argv);

// The options as arguments again ("--name=value" or "--name"), without
// those named in drop.
std::vector<std::string> optionArguments(const std::vector<ParsedOption>& options,
                                         const std::vector<OptionSpec>& specs, const std::vector<std::string>& drop);

// Where a batch writes input's output: in folder (or beside the input when
// folder is empty), the input's name with extension in place of its own.
std::string batchOutputPath(const std::string& input, const std::string& folder, const std::string& extension);

// Outputs for inputs, refused (the exit code, with a reason) when an input
// is "-", two inputs would share an output, an output is an input or a
// folder is missing; kExitOk otherwise.
int planBatch(const std::vector<std::string>& inputs, const std::string& folder, const std::string& extension,
               std::vector<BatchFile>* files, std::string* error);

// Runs command on every file; the per-file codec threads default to the
// cores left to each worker (jobsGiven: the options set them, and the
// workers are fewer to match). Returns the exit code: failure when any file
// failed, after a summary that lists the failures.
int runBatch(const char* command, const std::vector<std::string>& options, const std::vector<BatchFile>& files,
             int jobsGiven, bool quiet, FileCommand run);

}  // namespace oxeltool

#endif
