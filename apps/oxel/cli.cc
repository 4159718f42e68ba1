/*
 * Holds what the sub-commands share: reading options and numbers, opening and parsing input,
 * moving whole files, printing messages and checking outputs. Arguments pass through
 * parseArguments into ParsedOption records, whose text the parse functions turn into values; these
 * leave a reason in *error and return false rather than print. A path of "-" stands for a standard
 * stream: input is read once into a buffer that later readers share, and output goes to
 * dataOutputFd, which keepStandardOutputForData separates from printed text. The message sink is
 * per thread, while the standard-input buffer belongs to the whole process.
 */
#include "cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

namespace oxeltool {

namespace {

// The result points into specs, so specs must outlive it. parseArguments stores spec->name, so an
// option given by its short name reaches later code under its main one.
const OptionSpec* findOption(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const OptionSpec& spec : specs) {
    if (name == spec.name || (spec.shortName && name == spec.shortName)) return &spec;
  }
  return nullptr;
}

}  // namespace

// Euclid's method; with b = 0 the answer is a. For 23976 and 1000 the remainders are 976, 24, 16,
// 8, 0, giving 8.
uint32_t greatestCommonDivisor(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

std::string decoderFailure(const std::string& what, oxelResult result, const oxelDecoder& decoder) {
  std::string detail = decoder.diag.error;
  // The decoder names its own fields; the tool's user knows the options.
  static const char kFrameLimit[] = "Exceeded oxelDecoder's imageCountLimit";
  const size_t frameLimit = detail.find(kFrameLimit);
  if (frameLimit != std::string::npos)
    detail.replace(frameLimit, sizeof kFrameLimit - 1,
                   "more than --frame-limit " + std::to_string(decoder.imageCountLimit) + " frames");
  std::string message = what + ": " + describeResult(result, detail.c_str());
  if (strncmp(decoder.diag.error, "[Strict]", 8) == 0) message += "; --no-strict reads it anyway";
  if (frameLimit != std::string::npos) message += "; --frame-limit 0 reads any number";
  if (detail.find("dimensions are too large") != std::string::npos)
    message += "; the limits are --size-limit " + std::to_string(decoder.imageSizeLimit) +
               " pixels and --dimension-limit " + std::to_string(decoder.imageDimensionLimit);
  return message;
}

bool openAndParse(const char* command, const std::string& path, oxelDecoder* decoder, uint64_t* fileSize) {
  if (isStandardStream(path)) {
    std::string error;
    const std::vector<uint8_t>* bytes = standardInput(&error);
    if (!bytes) {
      printError(command, error);
      return false;
    }
    if (fileSize) *fileSize = bytes->size();
    oxelResult result = oxelDecoderSetIOMemory(decoder, bytes->data(), bytes->size());
    if (result == OXEL_RESULT_OK) result = oxelDecoderParse(decoder);
    if (result != OXEL_RESULT_OK) {
      printError(command, decoderFailure("standard input: not a readable AVIF file", result, *decoder));
      return false;
    }
    return true;
  }
  struct stat status;
  // Checked ahead of the decoder so that errno can give the reason and so that a directory or a
  // pipe is turned away with a clear message.
  if (stat(path.c_str(), &status) != 0) {
    printError(command, "cannot open " + path + ": " + strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    printError(command, "cannot open " + path + ": " + (S_ISDIR(status.st_mode) ? "it is a directory" : "not a regular file"));
    return false;
  }
  if (fileSize) *fileSize = static_cast<uint64_t>(status.st_size);
  oxelResult result = oxelDecoderSetIOFile(decoder, path.c_str());
  if (result != OXEL_RESULT_OK) {
    printError(command, decoderFailure("cannot open " + path, result, *decoder));
    return false;
  }
  result = oxelDecoderParse(decoder);
  if (result != OXEL_RESULT_OK) {
    printError(command, decoderFailure(path + ": not a readable AVIF file", result, *decoder));
    return false;
  }
  return true;
}

bool parseArguments(int argc, char** argv, const std::vector<OptionSpec>& specs, std::vector<ParsedOption>* options,
                    std::vector<std::string>* positionals, std::string* error) {
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is a positional, as it names a standard stream. argv[0] is treated like the rest,
    // so callers pass the arguments without a program name.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positionals->push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool inlineValue = false;
    const size_t equals = arg.find('=');
    // Only long options take "=": "--grid=3x2" splits at the first one, so a value may contain
    // more of them, and "--name=" gives an empty value rather than taking the next argument.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inlineValue = true;
    }
    const OptionSpec* spec = findOption(specs, name);
    if (!spec) {
      *error = "unknown option " + name;
      return false;
    }
    if (spec->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, so a value of "-" or a negative number
      // works.
      value = argv[++i];
    } else if (!spec->takesValue && inlineValue) {
      *error = "option " + name + " takes no value";
      return false;
    }
    options->push_back({spec->name, value});
  }
  return true;
}

bool parseInt(const std::string& option, const std::string& text, int64_t min, int64_t max, int64_t* out,
              std::string* error) {
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text.c_str(), &end, 10);
  // strtoll skips leading blanks and stops at the first odd character, so " 5" and "5k" need tests
  // of their own; ERANGE catches numbers too large for 64 bits. *out is written only on success.
  if (text.empty() || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(text[0]))) {
    *error = option + " expects a whole number, got \"" + text + "\"";
    return false;
  }
  if (v < min || v > max) {
    *error = option + " must be between " + std::to_string(min) + " and " + std::to_string(max) + ", got " + text;
    return false;
  }
  *out = v;
  return true;
}

bool parseDouble(const std::string& option, const std::string& text, double min, double max, double* out,
                 std::string* error) {
  errno = 0;
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan". A NaN would pass the range test below, since both
  // comparisons with it are false.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    *error = option + " expects a number, got \"" + text + "\"";
    return false;
  }
  if (v < min || v > max) {
    *error = option + " must be between " + std::to_string(min) + " and " + std::to_string(max) + ", got " + text;
    return false;
  }
  *out = v;
  return true;
}

bool parseRate(const std::string& option, const std::string& text, uint32_t* numerator, uint32_t* denominator,
               std::string* error) {
  int64_t n = 0;
  int64_t d = 1;
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    if (!parseInt(option, text.substr(0, slash), 1, UINT32_MAX, &n, error) ||
        !parseInt(option, text.substr(slash + 1), 1, UINT32_MAX, &d, error)) {
      return false;
    }
  } else if (text.find('.') != std::string::npos) {
    // Three decimals are enough for the usual 23.976 and 29.97.
    double v;
    // The lower limit makes the rounded numerator at least 1, and the upper one keeps it to
    // 1000000000, within 32 bits.
    if (!parseDouble(option, text, 0.001, 1e6, &v, error)) return false;
    n = static_cast<int64_t>(std::llround(v * 1000.0));
    d = 1000;
  } else if (!parseInt(option, text, 1, UINT32_MAX, &n, error)) {
    return false;
  }
  // Both values are at least 1 here, so the divisor is never 0. 29.97 becomes 29970/1000, and
  // dividing by 10 gives 2997/100.
  const uint32_t g = greatestCommonDivisor(static_cast<uint32_t>(n), static_cast<uint32_t>(d));
  *numerator = static_cast<uint32_t>(n) / g;
  *denominator = static_cast<uint32_t>(d) / g;
  return true;
}

bool parseGrid(const std::string& text, uint32_t* columns, uint32_t* rows, std::string* error) {
  const size_t x = text.find_first_of("xX");
  int64_t c, r;
  if (x == std::string::npos || !parseInt("--grid", text.substr(0, x), 1, 256, &c, error) ||
      !parseInt("--grid", text.substr(x + 1), 1, 256, &r, error)) {
    if (x == std::string::npos) *error = "--grid expects COLUMNSxROWS, got \"" + text + "\"";
    return false;
  }
  *columns = static_cast<uint32_t>(c);
  *rows = static_cast<uint32_t>(r);
  return true;
}

bool parseCicp(const std::string& option, const std::string& text, uint16_t cicp[3], std::string* error) {
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t slash = text.find('/', start);
    // The first two codes must be followed by a slash and the third must not, which refuses both
    // "1/13" and "1/13/6/1". In "1/13/6" the parts start at 0, 2 and 5. cicp is filled code by
    // code, so a failure can leave it partly written.
    if ((i < 2) != (slash != std::string::npos)) {
      *error = option + " expects P/T/M (three CICP codes), got \"" + text + "\"";
      return false;
    }
    const std::string part = text.substr(start, i < 2 ? slash - start : std::string::npos);
    int64_t v;
    if (!parseInt(option, part, 0, 255, &v, error)) return false;
    cicp[i] = static_cast<uint16_t>(v);
    start = slash + 1;
  }
  return true;
}

namespace {

// One per thread, null at first, so each batch worker collects its own file's text. A thread
// started by a command has its own null sink and writes to stderr. The string is borrowed and must
// live until the sink is reset.
thread_local std::string* messageSink = nullptr;

void printMessage(const char* command, const char* kind, const std::string& message) {
  if (messageSink) {
    *messageSink += std::string("oxel ") + command + ": " + kind + ": " + message + "\n";
    return;
  }
  fprintf(stderr, "oxel %s: %s: %s\n", command, kind, message.c_str());
}

}  // namespace

void setMessageSink(std::string* sink) { messageSink = sink; }

void printError(const char* command, const std::string& message) { printMessage(command, "error", message); }

void printWarning(const char* command, const std::string& message) { printMessage(command, "warning", message); }

std::string describeResult(oxelResult result, const char* detail) {
  std::string text = oxelResultToString(result);
  if (detail && detail[0]) text += std::string(" (") + detail + ")";
  return text;
}

bool readWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* data, std::string* error) {
  FILE* file = openInputFile(path);
  if (!file) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  data->clear();
  uint8_t buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (data->size() + got > maxBytes) {
      fclose(file);
      *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
    data->insert(data->end(), buffer, buffer + got);
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart. errno is saved
  // because fclose may change it.
  const bool failed = ferror(file) != 0;
  const int readErrno = errno;
  fclose(file);
  if (failed) {
    *error = "cannot read " + path + ": " + strerror(readErrno);
    return false;
  }
  return true;
}

bool writeWholeFile(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
  FILE* file = openOutputFile(path);
  if (!file) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  // Data can still sit in the stream's buffer, so a full disk may show up only at fclose; both
  // results count. The errno of the first failure is the one reported.
  const bool written = fwrite(data, 1, size, file) == size;
  int writeErrno = written ? 0 : errno;
  const bool closed = fclose(file) == 0;
  if (!closed && written) writeErrno = errno;
  if (!written || !closed) {
    *error = "cannot write " + path + ": " + strerror(writeErrno);
    return false;
  }
  return true;
}

void removeOutput(const std::string& path) {
  struct stat status;
  // lstat looks at the path itself, so a symbolic link, or a device such as /dev/null, stays in
  // place.
  if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) remove(path.c_str());
}

std::string fileExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "v1.2/photo" has no extension, while
  // "a/B.PNG" gives ".png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool isStandardStream(const std::string& path) { return path == "-"; }

namespace {

// These are written inside call_once and only read afterwards, so threads can share them without a
// lock.
std::once_flag standardInputOnce;
std::vector<uint8_t> standardInputBytes;
std::string standardInputError;
// Where the file goes with -o -: the real standard output, once fd 1 is
// pointed at stderr.
int dataOutputFd = STDOUT_FILENO;

void readStandardInput() {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      standardInputError = std::string("cannot read standard input: ") + strerror(errno);
      return;
    }
    if (got == 0) break;
    standardInputBytes.insert(standardInputBytes.end(), buffer, buffer + got);
  }
  // An empty stream counts as an error, so callers that get a buffer can rely on at least one
  // byte.
  if (standardInputBytes.empty()) standardInputError = "standard input is empty";
}

// The path made absolute, without "." and ".." parts or repeated slashes.
std::string normalisedPath(const std::string& path) {
  std::string full = path;
  // Works on the text alone and resolves no links, so it also serves for files that do not exist
  // yet. With "/home/u" as the current folder, "../x//a.avif" becomes "/home/x/a.avif". A ".." at
  // the root is ignored.
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) full = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    const std::string part = full.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Device and inode see through links and different spellings. When either file cannot be
  // examined, such as an output still to be made, the paths are compared instead.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return normalisedPath(a) == normalisedPath(b);
}

std::string parentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

const std::vector<uint8_t>* standardInput(std::string* error) {
  std::call_once(standardInputOnce, readStandardInput);
  if (!standardInputError.empty()) {
    *error = standardInputError;
    return nullptr;
  }
  return &standardInputBytes;
}

FILE* openInputFile(const std::string& path) {
  if (!isStandardStream(path)) return fopen(path.c_str(), "rb");
  std::string error;
  const std::vector<uint8_t>* bytes = standardInput(&error);
  if (!bytes) {
    // Callers report a failed open through errno, and standardInput leaves its reason in a string,
    // so a general I/O error stands in for it.
    errno = EIO;
    return nullptr;
  }
  // A copy per reader: fmemopen takes a writable buffer.
  return fmemopen(const_cast<uint8_t*>(bytes->data()), bytes->size(), "rb");
}

void keepStandardOutputForData() {
  // A changed descriptor shows that the switch was made, so a second call does nothing; repeating
  // it would save stderr as the data output.
  if (dataOutputFd != STDOUT_FILENO) return;
  // Text already printed must leave through the old descriptor, since after dup2 the same buffer
  // empties into stderr.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0) return;
  dataOutputFd = saved;
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

FILE* openOutputFile(const std::string& path) {
  if (!isStandardStream(path)) return fopen(path.c_str(), "wb");
  // A duplicate lets the caller fclose the stream without closing the descriptor behind it.
  const int fd = dup(dataOutputFd);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (!file) close(fd);
  return file;
}

namespace {

// Why nothing can be written in folder (strerror), or "".
std::string folderProblem(const std::string& folder) {
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return strerror(errno);
  if (!S_ISDIR(status.st_mode)) return strerror(ENOTDIR);
  return "";
}

}  // namespace

bool checkOutputFolder(const std::string& folder, std::string* error) {
  const std::string problem = folderProblem(folder);
  if (problem.empty()) return true;
  *error = "cannot write to the folder " + folder + ": " + problem;
  return false;
}

int checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 std::string* error) {
  // Overlaps are looked for across all pairs before folders are checked, so a usage error comes
  // ahead of a missing folder. Empty paths and "-" name no file to compare.
  for (const std::string& output : outputs) {
    if (output.empty() || isStandardStream(output)) continue;
    for (const std::string& input : inputs) {
      if (input.empty() || isStandardStream(input)) continue;
      if (sameFile(input, output)) {
        *error = "the output " + output + " is also an input" + (input == output ? "" : " (" + input + ")") +
                 "; refusing to overwrite it";
        return kExitUsage;
      }
    }
  }
  for (const std::string& output : outputs) {
    if (output.empty() || isStandardStream(output)) continue;
    const std::string folder = parentFolder(output);
    const std::string problem = folderProblem(folder);
    if (!problem.empty()) {
      *error = "cannot write " + output + ": the folder " + folder + ": " + problem;
      return kExitFailure;
    }
  }
  return kExitOk;
}

int onlineProcessorCount() {
  // sysconf gives -1 when the count is unknown, which becomes 1; the cap of 64 bounds the thread
  // counts derived from it.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min<long>(n, 64)) : 1;
}

const char kDecoderLimitHelp[] =
    "      --size-limit N      largest width x height in pixels (default 268435456)\n"
    "      --dimension-limit N largest width or height, 0 for none (default 32768)\n"
    "      --frame-limit N     largest number of frames, 0 for none (default 2592000)\n"
    "      --no-strict         accept files that break optional conformance rules\n";

// The return value says whether the option is one of these, not whether its value was good: a bad
// value also returns true, leaves the limit as it was and puts the reason in *error, so callers
// must look at both.
bool applyDecoderLimitOption(const ParsedOption& option, oxelDecoder* decoder, std::string* error) {
  int64_t v = 0;
  if (option.name == "--size-limit") {
    if (parseInt(option.name, option.value, 1, 268435456, &v, error)) decoder->imageSizeLimit = static_cast<uint32_t>(v);
  } else if (option.name == "--dimension-limit") {
    if (parseInt(option.name, option.value, 0, UINT32_MAX, &v, error))
      decoder->imageDimensionLimit = static_cast<uint32_t>(v);
  } else if (option.name == "--frame-limit") {
    if (parseInt(option.name, option.value, 0, UINT32_MAX, &v, error)) decoder->imageCountLimit = static_cast<uint32_t>(v);
  } else if (option.name == "--no-strict") {
    decoder->strictFlags = OXEL_STRICT_DISABLED;
  } else {
    return false;
  }
  return true;
}

}  // namespace oxeltool
