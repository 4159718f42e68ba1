#ifndef OXEL_TESTS_SUPPORT_CORPUS_H
#define OXEL_TESTS_SUPPORT_CORPUS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace oxel::test {

// Directory of the sample files (read-only).
std::string corpusDir();

// Full paths of the corpus files with the given suffix (".avif", ".avifs"),
// sorted by name, from every corpus subdirectory.
std::vector<std::string> corpusFiles(const std::string& suffix);

// Every still (.avif) then every sequence (.avifs) of the corpus.
std::vector<std::string> corpusPictures();

// A file's name with everything but letters and digits made '_', for the
// name of a test case per file.
std::string corpusTestName(const std::string& path);

// Path of one file under corpusDir(), e.g. "link-u/kimono.avif".
std::string corpusPath(const std::string& relative);

// The whole file; fails the test (and returns empty) when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);

// Writes bytes as the whole file path; false if any of it could not be written.
bool writeFile(const std::string& path, const uint8_t* data, size_t size);
inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return writeFile(path, bytes.data(), bytes.size());
}
inline bool writeFile(const std::string& path, const std::string& text) {
  return writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A fresh path for a scratch file inside the build tree.
std::string tempPath(const std::string& name);

}  // namespace oxel::test

#endif
