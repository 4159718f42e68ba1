#ifndef OXEL_APPS_OXEL_CLI_H
#define OXEL_APPS_OXEL_CLI_H

// Argument parsing, number parsing, messages and small file helpers shared
// by the sub-commands.

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oxel/oxel.h"

namespace oxeltool {

// Exit codes of every sub-command.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,  // unreadable or invalid input, a library failure, an unwritable output
  kExitUsage = 2,    // bad command line
};

// One option a sub-command accepts: "--quality" with an optional short form
// "-q"; takesValue options read the next argument (or "--name=value").
struct OptionSpec {
  const char* name;
  const char* shortName;
  bool takesValue;
};

struct ParsedOption {
  std::string name;  // always the long form
  std::string value;
};

// Splits argv into options (in command-line order) and positional
// arguments; "--" ends the options. False with a reason for an unknown
// option or a missing value.
bool parseArguments(int argc, char** argv, const std::vector<OptionSpec>& specs, std::vector<ParsedOption>* options,
                    std::vector<std::string>* positionals, std::string* error);

// Strict number parsing: the whole text must be the number, inside
// [min, max]. False with a reason naming the option otherwise.
bool parseInt(const std::string& option, const std::string& text, int64_t min, int64_t max, int64_t* out,
              std::string* error);
bool parseDouble(const std::string& option, const std::string& text, double min, double max, double* out,
                 std::string* error);
// "N", "N/D" or a decimal such as "29.97" as a fraction with positive terms.
bool parseRate(const std::string& option, const std::string& text, uint32_t* numerator, uint32_t* denominator,
               std::string* error);
// "C x R" written "CxR".
bool parseGrid(const std::string& text, uint32_t* columns, uint32_t* rows, std::string* error);
// "P/T/M", three CICP codes.
bool parseCicp(const std::string& option, const std::string& text, uint16_t cicp[3], std::string* error);

// The decoder's limits and strictness, which decode and info both take:
// true when option is one of them, applied to decoder or, for a bad value,
// with *error set.
bool applyDecoderLimitOption(const ParsedOption& option, oxelDecoder* decoder, std::string* error);
// Their help lines.
extern const char kDecoderLimitHelp[];

// "oxel <command>: error: <message>" and "... warning: ..." on stderr.
void printError(const char* command, const std::string& message);
void printWarning(const char* command, const std::string& message);

// The library's text for a result followed by the detail of diag, if any.
std::string describeResult(oxelResult result, const char* detail);

// "<what>: <result and the decoder's message>", with a hint at --no-strict
// where strictness refused the file.
std::string decoderFailure(const std::string& what, oxelResult result, const oxelDecoder& decoder);

// Points decoder at the regular file path and parses it; false after
// printing why not. *fileSize (if given) gets the file's size.
bool openAndParse(const char* command, const std::string& path, oxelDecoder* decoder, uint64_t* fileSize);

uint32_t greatestCommonDivisor(uint32_t a, uint32_t b);

// Whole-file reading with a size bound, and writing.
bool readWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* data, std::string* error);
bool writeWholeFile(const std::string& path, const uint8_t* data, size_t size, std::string* error);

// Removes a partly written output file; a device or anything else that is
// not a regular file (-o /dev/null) is left alone.
void removeOutput(const std::string& path);

// "-" names standard input (as an input) or standard output (as -o).
bool isStandardStream(const std::string& path);

// Standard input, read whole on first use (it cannot be read twice or
// rewound); null with a reason when it cannot be read or is empty.
const std::vector<uint8_t>* standardInput(std::string* error);

// fopen for reading, with "-" as the bytes of standard input; null with
// errno set otherwise.
FILE* openInputFile(const std::string& path);

// With -o -, standard output carries the file only: what the tool prints
// goes to standard error from then on. Call before anything is printed.
void keepStandardOutputForData();

// fopen for writing, with "-" as the real standard output.
FILE* openOutputFile(const std::string& path);

// Checks made before any work, skipping "-": an output that is one of the
// inputs (the same file when both exist, else the same normalised path) is
// refused (a usage error), and so is an output whose folder does not exist
// (a failure). The exit code, kExitOk when all is well, with a reason.
int checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 std::string* error);
// The folder of -O DIR exists and is a folder; false with a reason.
bool checkOutputFolder(const std::string& folder, std::string* error);

// Messages of printError and printWarning on the calling thread go to
// *sink (appended, one line each) instead of stderr while it is set; a
// batch collects each file's messages this way. Null restores stderr.
void setMessageSink(std::string* sink);

// Lower-cased extension including the dot (".png"), or "".
std::string fileExtension(const std::string& path);

// Number of threads for "-j all".
int onlineProcessorCount();

// Owners of library objects.
struct ImageDeleter {
  void operator()(oxelImage* image) const { oxelImageDestroy(image); }
};
struct DecoderDeleter {
  void operator()(oxelDecoder* decoder) const { oxelDecoderDestroy(decoder); }
};
struct EncoderDeleter {
  void operator()(oxelEncoder* encoder) const { oxelEncoderDestroy(encoder); }
};
struct GainMapDeleter {
  void operator()(oxelGainMap* gainMap) const { oxelGainMapDestroy(gainMap); }
};
using ImagePtr = std::unique_ptr<oxelImage, ImageDeleter>;
using DecoderPtr = std::unique_ptr<oxelDecoder, DecoderDeleter>;
using EncoderPtr = std::unique_ptr<oxelEncoder, EncoderDeleter>;
using GainMapPtr = std::unique_ptr<oxelGainMap, GainMapDeleter>;

// Library-owned bytes, freed on every path.
class OwnedData {
 public:
  OwnedData() = default;
  ~OwnedData() { oxelRWDataFree(&data_); }
  OwnedData(const OwnedData&) = delete;
  OwnedData& operator=(const OwnedData&) = delete;
  oxelRWData* get() { return &data_; }
  const oxelRWData& operator*() const { return data_; }

 private:
  oxelRWData data_ = {nullptr, 0};
};

// An RGB buffer whose pixels came from the library.
class LibraryRGB {
 public:
  LibraryRGB() : rgb_() {}
  ~LibraryRGB() { oxelRGBImageFreePixels(&rgb_); }
  LibraryRGB(const LibraryRGB&) = delete;
  LibraryRGB& operator=(const LibraryRGB&) = delete;
  oxelRGBImage* get() { return &rgb_; }
  oxelRGBImage* operator->() { return &rgb_; }

 private:
  oxelRGBImage rgb_;
};

}  // namespace oxeltool

#endif
