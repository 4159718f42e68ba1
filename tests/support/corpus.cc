/*
 * Locates the sample files, derives test names from their paths, and moves whole files between
 * disk and memory. The listing functions all start from corpusDir and return full paths that
 * readFile takes as they are. Scratch files go under a separate directory, with names built from
 * the running test.
 */
#include "support/corpus.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace oxel::test {

std::string corpusDir() { return OXEL_CORPUS_DIR; }

std::vector<std::string> corpusFiles(const std::string& suffix) {
  std::vector<std::string> files;
  // With ec, a directory that cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpusDir(), ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    // The match is at the very end of the path, so ".avif" does not pick up ".avifs" files.
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(path);
  }
  // Directory iteration has no defined order; sorting keeps the order of the tests stable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> corpusPictures() {
  std::vector<std::string> files = corpusFiles(".avif");
  const std::vector<std::string> sequences = corpusFiles(".avifs");
  files.insert(files.end(), sequences.begin(), sequences.end());
  return files;
}

std::string corpusTestName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

std::string corpusPath(const std::string& relative) { return corpusDir() + "/" + relative; }

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = size == 0 || fwrite(data, 1, size, f) == size;
  // fclose comes first so that the file is closed even after a short write; it can also fail
  // itself when flushing buffered bytes.
  return fclose(f) == 0 && written;
}

std::string tempPath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string prefix = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  // Names of parameterised tests contain '/', which would otherwise be taken for directories.
  std::replace(prefix.begin(), prefix.end(), '/', '_');
  return std::string(OXEL_TEST_TMPDIR) + "/" + prefix + "." + name;
}

}  // namespace oxel::test
