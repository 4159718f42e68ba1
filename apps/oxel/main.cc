// oxel: encode pictures to AVIF, decode AVIF to PNG or Y4M, and describe
// AVIF files, through the oxel library's public API.

#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "commands.h"
#include "jpeg_io.h"
#include "oxel/oxel.h"
#include "png_io.h"

namespace {

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the command line was wrong.
void printUsage(FILE* out) {
  fprintf(out,
          "Usage: oxel COMMAND [OPTIONS]\n"
          "\n"
          "Commands:\n"
          "  encode IN... -o OUT.avif   PNG, JPEG or Y4M pictures to an AVIF still, grid, layered\n"
          "                             image or sequence\n"
          "  decode IN.avif -o OUT      AVIF to PNG (.png) or Y4M (.y4m)\n"
          "  info IN.avif...            describe files (--json for JSON)\n"
          "\n"
          "  \"-\" is standard input or output; several inputs without --fps or --sequence\n"
          "  are a batch, one output each (-O DIR), converted in parallel.\n"
          "\n"
          "  oxel COMMAND --help        the options of a command\n"
          "  oxel --version             library and codec versions\n"
          "\n"
          "Exit status: 0 success, 1 unreadable or invalid input or failed work, 2 bad command line.\n");
}

void printVersion() {
  char codecs[256];
  oxelCodecVersions(codecs);
  printf("oxel %s\n", oxelVersion());
  printf("codecs: %s\n", codecs);
  printf("libpng %s, libjpeg %d\n", oxeltool::pngLibraryVersion(), oxeltool::jpegLibraryVersion());
}

}  // namespace

// Picks the command from the first argument and returns that command's result as the exit status.
// Running without arguments counts as a usage error, not as a request for help.
int main(int argc, char** argv) {
  if (argc < 2) {
    printUsage(stderr);
    return oxeltool::kExitUsage;
  }
  const char* command = argv[1];
  // Only the first argument is compared here, so "oxel encode --help" goes on to runEncode.
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 || strcmp(command, "help") == 0) {
    printUsage(stdout);
    return oxeltool::kExitOk;
  }
  if (strcmp(command, "--version") == 0 || strcmp(command, "-V") == 0) {
    printVersion();
    return oxeltool::kExitOk;
  }
  // Program name and command are stripped: "oxel encode a.png -o a.avif" has argc 5 and hands over
  // 3 arguments, starting at a.png.
  if (strcmp(command, "encode") == 0) return oxeltool::runEncode(argc - 2, argv + 2);
  if (strcmp(command, "decode") == 0) return oxeltool::runDecode(argc - 2, argv + 2);
  if (strcmp(command, "info") == 0) return oxeltool::runInfo(argc - 2, argv + 2);
  // Goes to standard error together with the usage text, which keeps a redirected standard output
  // free of it.
  fprintf(stderr, "oxel: unknown command \"%s\"\n\n", command);
  printUsage(stderr);
  return oxeltool::kExitUsage;
}
