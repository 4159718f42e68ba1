/*
 * Loads binary files into memory for the benchmarks and builds the paths of test images under
 * OXEL_CORPUS_DIR.
 */
#ifndef OXEL_BENCH_BENCH_UTIL_H
#define OXEL_BENCH_BENCH_UTIL_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace oxel::bench {

// The whole file, or nothing when it cannot be read.
inline std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  // Callers get the same empty vector for an unopened file as for an empty one.
  if (!f) return bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

inline std::string corpusPath(const std::string& name) { return std::string(OXEL_CORPUS_DIR) + "/link-u/" + name; }

}  // namespace oxel::bench

#endif
