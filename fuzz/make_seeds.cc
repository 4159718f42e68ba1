// Writes the generated seed files into a directory: make_seeds DIR. Each
// ends in a 'free' box whose four payload bytes are the pixel target's
// conversion settings.
#include <stdio.h>

#include "oxel/oxel.h"
#include "seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < oxelFuzzSeedCount(); ++i) {
    oxelRWData file = {nullptr, 0};
    const char* name = "";
    const oxelResult result = oxelFuzzMakeSeed(i, &file, &name);
    if (result != OXEL_RESULT_OK) {
      fprintf(stderr, "seed %s: %s\n", name, oxelResultToString(result));
      return 1;
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s.avif", argv[1], name);
    FILE* f = fopen(path, "wb");
    static const unsigned char kSettingsBox[12] = {0, 0, 0, 12, 'f', 'r', 'e', 'e', 0, 0, 0, 0};
    const bool written = f && fwrite(file.data, 1, file.size, f) == file.size &&
                         fwrite(kSettingsBox, 1, sizeof(kSettingsBox), f) == sizeof(kSettingsBox);
    if (f && fclose(f) != 0) return 1;
    oxelRWDataFree(&file);
    if (!written) {
      fprintf(stderr, "cannot write %s\n", path);
      return 1;
    }
  }
  return 0;
}
