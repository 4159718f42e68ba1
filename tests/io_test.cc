/*
 * Exercises the memory-backed and file-backed readers through the oxelIO structure they share.
 * Table-driven cases pass through expectReads, which compares each span with a computed byte
 * pattern, so both readers are held to the same range rules. The remaining tests check what
 * differs: where a span's bytes live, how the file reader's scratch buffer grows, files that
 * change or pass 32-bit sizes, and allocation failures. Tests that use a file fill a ScratchFile
 * first and then open the reader in an IOHolder. Because locals are destroyed in reverse order,
 * the reader goes before its file is removed.
 */
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "io/readers.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/corpus.h"

namespace oxel {
namespace {

// Byte i is (i * 7 + 3) mod 256, so the data starts 3, 10, 17. Since 7 is odd, values repeat only
// after 256 bytes, and a read shifted by less than that shows as a mismatch.
std::vector<uint8_t> patternBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// Frees a reader at the end of a test.
struct IOHolder {
  explicit IOHolder(oxelIO* reader) : io(reader) {}
  ~IOHolder() { oxelIODestroy(io); }
  // A copy would destroy the same reader a second time.
  IOHolder(const IOHolder&) = delete;
  IOHolder& operator=(const IOHolder&) = delete;
  oxelIO* io;
};

// A scratch file removed when the test ends.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) : path_(test::tempPath(name)) {}
  ~ScratchFile() { remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // The ASSERT macros need a void function and return only from this one, so after a failure here
  // the calling test still runs on.
  void write(const std::vector<uint8_t>& bytes) const {
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path_;
    if (!bytes.empty()) {
      ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    // Buffered bytes may reach the file only at close, so a full disk can first show here.
    ASSERT_EQ(fclose(f), 0);
  }
  // Sets the length without writing data, so a large file costs no disk.
  void truncateTo(off_t size) const { ASSERT_EQ(truncate(path_.c_str(), size), 0) << path_; }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything. Where the directory cannot be opened the result is
// 0.
size_t openDescriptorCount() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// Preset for output spans. Tests compare the pointer itself, not the text, and no successful read
// here expects 9 bytes, so an output that was not set is noticed.
const oxelROData kUntouched = {reinterpret_cast<const uint8_t*>("untouched"), 9};

struct ReadCase {
  const char* name;
  uint64_t offset;
  size_t size;
  oxelResult expected;
  size_t expectedSize;  // bytes delivered on success, starting at offset
};

// Reads through io and checks the result against the source bytes; a failed
// read must leave the output alone.
void expectReads(oxelIO* io, const std::vector<uint8_t>& source, const ReadCase* cases,
                 size_t caseCount) {
  for (size_t i = 0; i < caseCount; ++i) {
    const ReadCase& c = cases[i];
    SCOPED_TRACE(c.name);
    oxelROData out = kUntouched;
    // A mismatch leaves the helper at once and skips the remaining cases; the trace above names
    // the case that failed.
    ASSERT_EQ(io->read(io, 0, c.offset, c.size, &out), c.expected);
    if (c.expected != OXEL_RESULT_OK) {
      EXPECT_EQ(out.data, kUntouched.data);
      EXPECT_EQ(out.size, kUntouched.size);
      continue;
    }
    ASSERT_EQ(out.size, c.expectedSize);
    // An empty span's pointer is left unchecked, and memcmp must not be given a null pointer even
    // for zero bytes.
    if (c.expectedSize) {
      EXPECT_EQ(memcmp(out.data, source.data() + c.offset, c.expectedSize), 0);
    }
  }
}

// Offsets and sizes shared by both readers over a 100-byte source.
const ReadCase kHundredByteReads[] = {
    {"whole source", 0, 100, OXEL_RESULT_OK, 100},
    {"inside", 10, 20, OXEL_RESULT_OK, 20},
    {"running past the end is cut", 90, 20, OXEL_RESULT_OK, 10},
    {"size that would overflow offset + size", 50, SIZE_MAX, OXEL_RESULT_OK, 50},
    {"last byte", 99, 1, OXEL_RESULT_OK, 1},
    {"at the end", 100, 5, OXEL_RESULT_OK, 0},
    {"zero bytes inside", 40, 0, OXEL_RESULT_OK, 0},
    {"one past the end", 101, 1, OXEL_RESULT_IO_ERROR, 0},
    {"offset that wraps to 0 in 32 bits", uint64_t{1} << 32, 1, OXEL_RESULT_IO_ERROR, 0},
    {"largest offset", UINT64_MAX, 1, OXEL_RESULT_IO_ERROR, 0},
};

TEST(MemoryReader, ReadsSpansOfTheCallersBlock) {
  const std::vector<uint8_t> bytes = patternBytes(100);
  IOHolder holder(oxelIOCreateMemoryReader(bytes.data(), bytes.size()));
  oxelIO* io = holder.io;
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->sizeHint, 100u);
  EXPECT_EQ(io->persistent, 1);
  EXPECT_EQ(io->write, nullptr);
  EXPECT_EQ(io->userData, nullptr);
  // The table separates the end from beyond it: offset 100 succeeds with 0 bytes, 101 fails. For
  // offset 50 with SIZE_MAX, adding the two would wrap to 49, yet the 50 bytes that remain are
  // expected.
  expectReads(io, bytes, kHundredByteReads, std::size(kHundredByteReads));

  // Persistent: spans point into the caller's block, not into a copy.
  oxelROData out = {};
  ASSERT_EQ(io->read(io, 0, 30, 4, &out), OXEL_RESULT_OK);
  EXPECT_EQ(out.data, bytes.data() + 30);
}

// A null block of size 0 still gives a working reader. Offset 0 is then the end, which reads
// nothing successfully, while offset 1 is already out of range.
TEST(MemoryReader, EmptyBlock) {
  IOHolder holder(oxelIOCreateMemoryReader(nullptr, 0));
  oxelIO* io = holder.io;
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->sizeHint, 0u);
  oxelROData out = kUntouched;
  ASSERT_EQ(io->read(io, 0, 0, 10, &out), OXEL_RESULT_OK);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(io->read(io, 0, 1, 10, &out), OXEL_RESULT_IO_ERROR);
}

TEST(MemoryReader, AllocationFailureGivesNull) {
  const std::vector<uint8_t> bytes = patternBytes(16);
  test::expectCleanAllocationFailures([&]() {
    // Creation signals failure only through null, so the lambda turns that into a result code. It
    // also destroys a reader it did get, so that no run leaves a block behind.
    oxelIO* io = oxelIOCreateMemoryReader(bytes.data(), bytes.size());
    if (!io) return OXEL_RESULT_OUT_OF_MEMORY;
    oxelIODestroy(io);
    return OXEL_RESULT_OK;
  });
}

TEST(IODestroy, CallsTheReadersDestroyOnce) {
  // Both a null reader and a reader without a destroy callback must be accepted.
  oxelIODestroy(nullptr);

  oxelIO withoutDestroy = {};
  oxelIODestroy(&withoutDestroy);

  // The callback casts the oxelIO pointer back to CountingIO, which works only while io is the
  // first member. The object lives on the stack, so freeing memory has to be left to the callback.
  struct CountingIO {
    oxelIO io;
    int destroyCalls;
  };
  CountingIO counting = {};
  counting.io.destroy = [](oxelIO* io) { ++reinterpret_cast<CountingIO*>(io)->destroyCalls; };
  oxelIODestroy(&counting.io);
  EXPECT_EQ(counting.destroyCalls, 1);
}

TEST(FileReader, ReadsSpansOfTheFile) {
  ScratchFile file("hundred.bin");
  const std::vector<uint8_t> bytes = patternBytes(100);
  file.write(bytes);
  IOHolder holder(oxelIOCreateFileReader(file.path()));
  oxelIO* io = holder.io;
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->sizeHint, 100u);
  // Unlike the memory reader's spans, these point into a buffer that the next read may overwrite
  // or replace, so a caller must use or copy one before reading again.
  EXPECT_EQ(io->persistent, 0);
  EXPECT_EQ(io->write, nullptr);
  EXPECT_EQ(io->userData, nullptr);
  expectReads(io, bytes, kHundredByteReads, std::size(kHundredByteReads));
}

TEST(FileReader, RefusesNonZeroFlags) {
  ScratchFile file("flags.bin");
  const std::vector<uint8_t> bytes = patternBytes(100);
  file.write(bytes);
  IOHolder fileReader(oxelIOCreateFileReader(file.path()));
  IOHolder memoryReader(oxelIOCreateMemoryReader(bytes.data(), bytes.size()));
  ASSERT_NE(fileReader.io, nullptr);
  ASSERT_NE(memoryReader.io, nullptr);
  for (oxelIO* io : {fileReader.io, memoryReader.io}) {
    // Lowest and highest bit, on a range that would succeed with flags 0, so the flags alone cause
    // the refusal.
    for (uint32_t flags : {1u, 0x80000000u}) {
      SCOPED_TRACE(io == fileReader.io ? "file" : "memory");
      SCOPED_TRACE(flags);
      oxelROData out = kUntouched;
      EXPECT_EQ(io->read(io, flags, 0, 10, &out), OXEL_RESULT_IO_ERROR);
      EXPECT_EQ(out.data, kUntouched.data);
    }
  }
}

TEST(FileReader, EmptyFile) {
  ScratchFile file("empty.bin");
  file.write({});
  IOHolder holder(oxelIOCreateFileReader(file.path()));
  oxelIO* io = holder.io;
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->sizeHint, 0u);
  oxelROData out = kUntouched;
  ASSERT_EQ(io->read(io, 0, 0, 10, &out), OXEL_RESULT_OK);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(io->read(io, 0, 1, 10, &out), OXEL_RESULT_IO_ERROR);
}

TEST(FileReader, UnopenablePathGivesNull) {
  EXPECT_EQ(oxelIOCreateFileReader(test::tempPath("does-not-exist.bin").c_str()), nullptr);
  EXPECT_EQ(oxelIOCreateFileReader(nullptr), nullptr);
}

TEST(FileReader, ScratchBufferGrowsToTheLargestReadAndNeverShrinks) {
  ScratchFile file("scratch.bin");
  const std::vector<uint8_t> bytes = patternBytes(5000);
  file.write(bytes);
  IOHolder holder(oxelIOCreateFileReader(file.path()));
  ASSERT_NE(holder.io, nullptr);
  oxelIO* io = holder.io;
  // A reference into the reader, so later checks see the buffer as it is after each read.
  const oxelRWData& scratch = reinterpret_cast<oxelIOFileReader*>(io)->buffer;
  EXPECT_EQ(scratch.size, 1024u);

  oxelROData out = {};
  ASSERT_EQ(io->read(io, 0, 10, 4096, &out), OXEL_RESULT_OK);
  ASSERT_EQ(out.size, 4096u);
  EXPECT_EQ(memcmp(out.data, bytes.data() + 10, 4096), 0);
  // The request exceeds the initial 1024 bytes, and the buffer becomes exactly as large as the
  // read.
  EXPECT_EQ(scratch.size, 4096u);
  EXPECT_EQ(out.data, scratch.data);

  ASSERT_EQ(io->read(io, 0, 4900, 100, &out), OXEL_RESULT_OK);
  ASSERT_EQ(out.size, 100u);
  EXPECT_EQ(memcmp(out.data, bytes.data() + 4900, 100), 0);
  EXPECT_EQ(scratch.size, 4096u);
}

// The file may shrink while the reader holds it open; the span then ends
// where the file does.
TEST(FileReader, ShortReadAfterTheFileShrank) {
  ScratchFile file("shrinking.bin");
  const std::vector<uint8_t> bytes = patternBytes(5000);
  file.write(bytes);
  IOHolder holder(oxelIOCreateFileReader(file.path()));
  oxelIO* io = holder.io;
  ASSERT_NE(io, nullptr);
  // Shrinking after the open leaves the reader with its old limit of 5000. A read of 2000 bytes at
  // 2000 gets the 1000 left before 3000, and offset 4000 gives an empty success, not an error.
  file.truncateTo(3000);

  oxelROData out = kUntouched;
  ASSERT_EQ(io->read(io, 0, 2000, 2000, &out), OXEL_RESULT_OK);
  ASSERT_EQ(out.size, 1000u);
  EXPECT_EQ(memcmp(out.data, bytes.data() + 2000, 1000), 0);
  ASSERT_EQ(io->read(io, 0, 4000, 100, &out), OXEL_RESULT_OK);
  EXPECT_EQ(out.size, 0u);
}

// sizeHint is a public field and may claim more than the file has: offsets
// past the real end read nothing, and offsets no file position can hold
// are refused.
TEST(FileReader, OffsetsPastThirtyTwoBitsReachTheFile) {
  ScratchFile file("offsets.bin");
  const std::vector<uint8_t> bytes = patternBytes(100);
  file.write(bytes);
  IOHolder holder(oxelIOCreateFileReader(file.path()));
  oxelIO* io = holder.io;
  ASSERT_NE(io, nullptr);
  // Lifts the reader's own range check, so the offsets below get as far as the file position. If
  // 2^32 + 5 were cut to 32 bits it would become 5 and deliver 10 bytes where none are expected.
  io->sizeHint = UINT64_MAX;
  const ReadCase cases[] = {
      {"bit 31 set", 0x80000000, 10, OXEL_RESULT_OK, 0},
      {"would wrap to offset 5 in 32 bits", (uint64_t{1} << 32) + 5, 10, OXEL_RESULT_OK, 0},
      {"inside after those", 5, 10, OXEL_RESULT_OK, 10},
      {"bit 63 set", uint64_t{1} << 63, 10, OXEL_RESULT_IO_ERROR, 0},
      {"near the largest offset", UINT64_MAX - 10, 10, OXEL_RESULT_IO_ERROR, 0},
  };
  expectReads(io, bytes, cases, std::size(cases));
}

// Sparse files: only the few bytes at the end are written, so this is quick
// and takes no disk. Sizes around 2^31 and 2^32 are where 32-bit positions
// would go wrong.
TEST(FileReader, FilesOfTwoGigabytesAndMore) {
  const std::vector<uint8_t> tail = patternBytes(16);
  // The pattern starts 16 bytes before the end: for 0x80000010 that is exactly 2^31, and for 2^32
  // + 16 exactly 2^32, which would wrap to 0.
  for (uint64_t size : {uint64_t{0x7FFFFFFF}, uint64_t{0x80000010}, (uint64_t{1} << 32) + 16, uint64_t{5} << 30}) {
    SCOPED_TRACE(size);
    ScratchFile file("large.bin");
    file.write({});
    // Called directly, not through truncateTo, because a file system that refuses this size should
    // skip the test, not fail it. The skip ends the whole test, including larger sizes.
    if (truncate(file.path(), static_cast<off_t>(size)) != 0) {
      GTEST_SKIP() << "the test directory cannot hold a sparse file of " << size << " bytes: " << strerror(errno);
    }
    // The last 16 bytes carry a pattern, so a wrapped position shows.
    FILE* f = fopen(file.path(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(size - 16), SEEK_SET), 0);
    ASSERT_EQ(fwrite(tail.data(), 1, tail.size(), f), tail.size());
    ASSERT_EQ(fclose(f), 0);

    IOHolder holder(oxelIOCreateFileReader(file.path()));
    oxelIO* io = holder.io;
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->sizeHint, size);
    oxelROData out = {};
    ASSERT_EQ(io->read(io, 0, size - 16, 32, &out), OXEL_RESULT_OK);
    ASSERT_EQ(out.size, 16u);
    EXPECT_EQ(memcmp(out.data, tail.data(), 16), 0);
    // These four bytes end just before the pattern, in the unwritten part that reads as zeros. The
    // pattern's first 16 bytes are all nonzero, so a position even one byte too far breaks the
    // check.
    ASSERT_EQ(io->read(io, 0, size - 20, 4, &out), OXEL_RESULT_OK);
    ASSERT_EQ(out.size, 4u);
    EXPECT_EQ(out.data[0] | out.data[1] | out.data[2] | out.data[3], 0);
    EXPECT_EQ(io->read(io, 0, size + 1, 1, &out), OXEL_RESULT_IO_ERROR);
  }
}

// The FILE is not an oxelAlloc block, so a leaked one shows only as an open
// descriptor.
TEST(FileReader, AllocationFailureClosesTheFile) {
  ScratchFile file("alloc.bin");
  file.write(patternBytes(100));
  // Taken before any reader exists, so a descriptor kept open by a failed or successful creation
  // raises the later count.
  const size_t descriptorsBefore = openDescriptorCount();
  test::expectCleanAllocationFailures([&]() {
    oxelIO* io = oxelIOCreateFileReader(file.path());
    if (!io) return OXEL_RESULT_OUT_OF_MEMORY;
    oxelIODestroy(io);
    return OXEL_RESULT_OK;
  });
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(FileReader, ScratchGrowthFailureIsOutOfMemory) {
  ScratchFile file("growth.bin");
  const std::vector<uint8_t> bytes = patternBytes(5000);
  file.write(bytes);
  IOHolder holder(oxelIOCreateFileReader(file.path()));
  oxelIO* io = holder.io;
  ASSERT_NE(io, nullptr);
  // Every run starts from an empty scratch buffer, so every run must grow it.
  oxelRWData& scratch = reinterpret_cast<oxelIOFileReader*>(io)->buffer;
  // Creation already allocated a buffer; without dropping it, a first read that fits would
  // allocate nothing.
  oxelRWDataFree(&scratch);
  test::expectCleanAllocationFailures([&]() {
    oxelROData out = kUntouched;
    const oxelResult result = io->read(io, 0, 0, 4096, &out);
    if (result == OXEL_RESULT_OK) {
      EXPECT_EQ(out.size, 4096u);
      EXPECT_EQ(memcmp(out.data, bytes.data(), 4096), 0);
    } else {
      // A failed growth must leave the caller's span as it was, like a refused offset does.
      EXPECT_EQ(out.data, kUntouched.data);
    }
    oxelRWDataFree(&scratch);
    return result;
  });
}

}  // namespace
}  // namespace oxel
