// The oxel tool with standard input and output, with several inputs (a
// batch, or one sequence), and its refusals of outputs it must not write.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_support.h"

namespace oxel {
namespace tooltest {
namespace {

// A scratch folder, removed with what it holds.
class TempDir {
 public:
  // A fatal ASSERT cannot be used in a constructor, so a failed mkdir is recorded with EXPECT and
  // the test goes on.
  TempDir() : name_("") {
    EXPECT_EQ(mkdir(name_.path().c_str(), 0700), 0) << name_.path();
  }
  // The body runs before name_ is destroyed, so the path is still valid for rm. The output and
  // exit code are received but ignored: a failed cleanup does not fail the test.
  ~TempDir() {
    std::string output;
    int exitCode;
    test::runProgram({"/bin/rm", "-rf", name_.path()}, &output, &exitCode);
  }
  const std::string& path() const { return name_.path(); }
  // Joins the names only; nothing is created, so tests also use it for files that must not exist.
  std::string file(const std::string& name) const { return name_.path() + "/" + name; }

 private:
  TempFile name_;
};

// Runs a shell command line (for pipes and redirections) with the tool's
// path in $OXEL; stdout and stderr come back together unless redirected.
ToolRun runShell(const std::string& commandLine) {
  ToolRun run;
  // OXEL is a plain shell variable set in the same sh, so command lines must write "$OXEL" for
  // that shell to expand. The exit code is the shell's, which for a pipeline is that of its last
  // command: in "cat file | tool" the tool's result counts, not cat's.
  test::runProgram({"/bin/sh", "-c", "OXEL='" + std::string(OXEL_TOOL) + "'; " + commandLine}, &run.output,
                   &run.exitCode);
  // A sanitizer report in the collected output fails the test even where a nonzero exit code is
  // expected.
  EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
  return run;
}

std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = test::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be examined counts as 0 bytes, so a missing file shows up as a wrong total or
// size in the caller's comparison, not as an error here.
uint64_t sizeOf(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 ? static_cast<uint64_t>(s.st_size) : 0;
}

// --- Standard input and output ------------------------------------------------------

TEST(ToolPipes, EncodeReadsStandardInputByContentAndWritesStandardOutput) {
  // Makes one picture available in four input formats, then encodes each twice, once by path and
  // once through standard input and output, and compares the two results byte for byte.
  TempDir dir;
  const Picture picture = makePicture(40, 24, 8, false, 4);
  ASSERT_TRUE(writeTestPng(dir.file("in.png"), picture, 3));
  ASSERT_TRUE(writeTestJpeg(dir.file("in.jpg"), picture, {}, {}));
  const Y4MLayout layout = {"444", 8, 0, 0, true, false};
  ASSERT_FALSE(writeTestY4M(dir.file("in.y4m"), 40, 24, layout, 1).empty());
  // The AVIF input is itself made by the tool from the PNG, so this must run before the loop
  // starts renaming files.
  ASSERT_EQ(runTool({"encode", dir.file("in.png"), "-o", dir.file("in.avif"), "-s", "9", "-j", "1"}).exitCode, 0);
  // The extensions are gone: only the magic bytes tell the format.
  const std::vector<std::string> inputs = {"in.png", "in.jpg", "in.y4m", "in.avif"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    ASSERT_EQ(rename(dir.file(input).c_str(), dir.file("noname").c_str()), 0);
    const std::string reference = dir.file("reference.avif");
    const std::string piped = dir.file("piped.avif");
    // The reference comes from the same nameless file with the same speed and -j 1 as the piped
    // run, so that the input and output route is the only difference between the two.
    ASSERT_EQ(runTool({"encode", dir.file("noname"), "-o", reference, "-s", "9", "-j", "1"}).exitCode, 0);
    // Both streams are redirected to separate files because runShell would otherwise mix the
    // messages into the image bytes. The input is a redirected file here; the decode test below
    // uses a pipe, which cannot seek.
    const ToolRun run = runShell("\"$OXEL\" encode - -o - -s 9 -j 1 < '" + dir.file("noname") + "' > '" + piped +
                                 "' 2> '" + dir.file("messages") + "'");
    ASSERT_EQ(run.exitCode, 0) << readText(dir.file("messages"));
    // The file alone on stdout, the same bytes as written to a file; the
    // summary line on stderr.
    EXPECT_EQ(test::readFile(piped), test::readFile(reference));
    // The summary names the output as "-", and its byte count must match the size of the file
    // written by path.
    EXPECT_TRUE(contains(readText(dir.file("messages")), "-: " + std::to_string(sizeOf(reference)) + " bytes, 40x24"))
        << readText(dir.file("messages"));
    ASSERT_EQ(rename(dir.file("noname").c_str(), dir.file(input).c_str()), 0);
  }
}

TEST(ToolPipes, DecodeAndInfoReadStandardInput) {
  TempDir dir;
  // The picture has alpha and is written with 4 channels, which is why the decode message further
  // down must say RGBA.
  ASSERT_TRUE(writeTestPng(dir.file("in.png"), makePicture(40, 24, 8, true, 5), 4));
  ASSERT_EQ(runTool({"encode", dir.file("in.png"), "-o", dir.file("in.avif"), "-s", "9"}).exitCode, 0);
  ASSERT_EQ(runTool({"decode", dir.file("in.avif"), "-o", dir.file("reference.png")}).exitCode, 0);

  // Standard output has no extension: PNG.
  const ToolRun decoded = runShell("cat '" + dir.file("in.avif") + "' | \"$OXEL\" decode - -o - > '" +
                                   dir.file("piped.png") + "' 2> '" + dir.file("messages") + "'");
  ASSERT_EQ(decoded.exitCode, 0) << readText(dir.file("messages"));
  // Byte equality also proves that no message text slipped into standard output.
  EXPECT_EQ(test::readFile(dir.file("piped.png")), test::readFile(dir.file("reference.png")));
  EXPECT_TRUE(contains(readText(dir.file("messages")), "-: 40x24, 8-bit RGBA PNG (frame 0)"))
      << readText(dir.file("messages"));

  // --format names the format where there is no extension to tell it.
  ASSERT_EQ(runTool({"decode", dir.file("in.avif"), "-o", dir.file("reference.pam")}).exitCode, 0);
  // Only standard output is redirected, so pam.output holds what the tool wrote to stderr and can
  // explain a failure.
  const ToolRun pam = runShell("\"$OXEL\" decode --format pam '" + dir.file("in.avif") + "' -o - > '" +
                               dir.file("piped.pam") + "'");
  ASSERT_EQ(pam.exitCode, 0) << pam.output;
  EXPECT_EQ(test::readFile(dir.file("piped.pam")), test::readFile(dir.file("reference.pam")));

  // Nothing is redirected, so the text parsed below is stdout and stderr together.
  const ToolRun info = runShell("cat '" + dir.file("in.avif") + "' | \"$OXEL\" info --json -");
  ASSERT_EQ(info.exitCode, 0) << info.output;
  Json json;
  ASSERT_TRUE(JsonReader(info.output).read(&json)) << info.output;
  EXPECT_EQ(json["file"].text, "-");
  // A pipe has no size to ask for, so the reported fileSize has to come from the bytes read. It is
  // compared with the size of the file that cat sent.
  EXPECT_EQ(json["fileSize"].number, static_cast<double>(sizeOf(dir.file("in.avif"))));
  EXPECT_EQ(json["width"].number, 40);
}

TEST(ToolPipes, WithStandardOutputEveryMessageGoesToStandardError) {
  TempDir dir;
  ASSERT_TRUE(writeTestPng(dir.file("a.png"), makePicture(16, 16, 8, false, 1), 3));
  ASSERT_TRUE(writeTestPng(dir.file("b.png"), makePicture(16, 16, 8, false, 2), 3));
  // Two inputs with --sequence give a file of 2 frames, which makes a decode to a single picture
  // print the warning this test looks for.
  ASSERT_EQ(runTool({"encode", "-s", "9", "--sequence", dir.file("a.png"), dir.file("b.png"), "-o",
                     dir.file("seq.avif")})
                .exitCode,
            0);
  ASSERT_EQ(runTool({"decode", dir.file("seq.avif"), "-o", dir.file("reference.png")}).exitCode, 0);
  const ToolRun run = runShell("\"$OXEL\" decode '" + dir.file("seq.avif") + "' -o - > '" + dir.file("piped.png") +
                               "' 2> '" + dir.file("messages") + "'");
  ASSERT_EQ(run.exitCode, 0) << readText(dir.file("messages"));
  // If the warning or the summary went to stdout, the piped PNG would differ from the reference.
  EXPECT_EQ(test::readFile(dir.file("piped.png")), test::readFile(dir.file("reference.png")));
  const std::string messages = readText(dir.file("messages"));
  EXPECT_TRUE(contains(messages, "oxel decode: warning: the file has 2 frames; writing the first")) << messages;
  EXPECT_TRUE(contains(messages, "-: 16x16, 8-bit RGB PNG (frame 0)")) << messages;
}

// Covers two kinds of refusal: exit code 1 where the data read is empty or of the wrong kind, and
// 2 where the command line itself cannot work.
TEST(ToolPipes, BadStandardInputIsRefusedByName) {
  TempDir dir;
  ASSERT_TRUE(test::writeFile(dir.file("text"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}));
  struct Case {
    std::string commandLine;
    int exitCode;
    std::string message;
  };
  // The last two cases also have an empty standard input, yet expect the command line message and
  // not "standard input is empty", so the arguments must be judged before anything is read.
  const std::vector<Case> cases = {
      {"\"$OXEL\" encode - -o '" + dir.file("x.avif") + "' < /dev/null", 1,
       "oxel encode: error: standard input is empty"},
      {"\"$OXEL\" encode - -o '" + dir.file("x.avif") + "' < '" + dir.file("text") + "'", 1,
       "oxel encode: error: -: not a PNG, JPEG, PAM/PPM/PGM, Y4M or AVIF file"},
      {"\"$OXEL\" decode - -o '" + dir.file("x.png") + "' < /dev/null", 1, "oxel decode: error: standard input is empty"},
      {"\"$OXEL\" info - < '" + dir.file("text") + "'", 1,
       "oxel info: error: standard input: not a readable AVIF file"},
      {"\"$OXEL\" encode - - -o '" + dir.file("x.avif") + "' --sequence < /dev/null", 2,
       "oxel encode: error: standard input (-) can be read once only"},
      {"\"$OXEL\" encode - -O '" + dir.path() + "' < /dev/null", 2,
       "oxel encode: error: standard input (-) has no name to make an output from: -o OUT.avif"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runShell(c.commandLine);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.commandLine << "\n" << run.output;
    EXPECT_TRUE(contains(run.output, c.message)) << c.commandLine << "\n" << run.output;
  }
  // A refused command must not leave even an empty output file.
  EXPECT_FALSE(fileExists(dir.file("x.avif")));
  EXPECT_FALSE(fileExists(dir.file("x.png")));
}

// --- Outputs refused before any work ------------------------------------------------

TEST(ToolChecks, AnOutputThatIsAnInputIsRefused) {
  // Reaches the same file by equal names, a hard link and differently spelled paths, and expects
  // the tool to refuse with exit code 2 before it touches any of them.
  TempDir dir;
  ASSERT_TRUE(writeTestPng(dir.file("a.png"), makePicture(16, 16, 8, false), 3));
  ASSERT_EQ(runTool({"encode", dir.file("a.png"), "-o", dir.file("a.avif"), "-s", "9"}).exitCode, 0);
  // An AVIF file whose name says PNG, so that decode would write over it.
  ASSERT_TRUE(test::writeFile(dir.file("b.png"), test::readFile(dir.file("a.avif"))));
  // A hard link is the same file under an unrelated name, so comparing path text cannot find this
  // match; the identity of the file has to be compared.
  ASSERT_EQ(link(dir.file("a.png").c_str(), dir.file("hard.png").c_str()), 0);
  // The contents are kept before any case runs, to be compared once all of them are done.
  const std::vector<uint8_t> pngBytes = test::readFile(dir.file("a.png"));
  const std::vector<uint8_t> avifBytes = test::readFile(dir.file("b.png"));
  const std::string a = dir.file("a.png");
  // The opposite of the hard link: the system cannot resolve this path because sub is missing, but
  // reducing "./sub/.." as text leaves the path of a.png.
  const std::string other = dir.path() + "/./sub/../a.png";  // sub does not exist: equal by path
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // When output and input are spelled alike the message names the file once; when the spellings
  // differ it adds the input in parentheses. In the missing.png case neither file exists, so that
  // match too can rest on the path alone. Several messages stop early, since only a part of the
  // output has to match.
  const std::vector<Case> cases = {
      {{"encode", a, "-o", a}, "the output " + a + " is also an input; refusing to overwrite it"},
      {{"encode", a, "-o", dir.file("hard.png")},
       "the output " + dir.file("hard.png") + " is also an input (" + a + "); refusing to overwrite it"},
      {{"encode", dir.file("missing.png"), "-o", dir.path() + "//missing.png"},
       "the output " + dir.path() + "//missing.png is also an input (" + dir.file("missing.png") + ")"},
      {{"encode", a, "-o", other}, "the output " + other + " is also an input (" + a + ")"},
      {{"encode", a, "--exif", dir.file("b.png"), "-o", dir.file("b.png")},
       "the output " + dir.file("b.png") + " is also an input; refusing"},
      {{"encode", a, dir.file("a.avif"), "--sequence", "-o", dir.file("a.avif")},
       "the output " + dir.file("a.avif") + " is also an input"},
      {{"decode", dir.file("b.png"), "-o", dir.file("b.png")}, "the output " + dir.file("b.png") + " is also an input"},
      // A batch whose output for one input is another input.
      {{"encode", dir.file("a.avif"), dir.file("hard.png"), "-s", "9"},
       "the output " + dir.file("a.avif") + " is also an input"},
      {{"decode", dir.file("b.png"), dir.file("a.avif")}, "the output " + dir.file("b.png") + " is also an input"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    // args[0] is the subcommand, so the expected prefix is "oxel encode: error: " or "oxel decode:
    // error: ".
    EXPECT_TRUE(contains(run.output, "oxel " + c.args[0] + ": error: " + c.message)) << run.output;
    // "files:" is part of the batch summary; without it no batch got as far as its end.
    EXPECT_FALSE(contains(run.output, "files:")) << run.output;
  }
  // hard.png is the same file as a.png, so this comparison covers both names.
  EXPECT_EQ(test::readFile(a), pngBytes);
  EXPECT_EQ(test::readFile(dir.file("b.png")), avifBytes);
}

TEST(ToolChecks, AMissingOutputFolderIsReportedBeforeAnyWork) {
  TempDir dir;
  // The input is no picture: reading it would fail, so a folder message
  // shows that the folder was checked first.
  ASSERT_TRUE(test::writeFile(dir.file("junk.png"), std::vector<uint8_t>{'j', 'u', 'n', 'k'}));
  // A regular file used as a folder gives "Not a directory", where the absent one gives "No such
  // file or directory".
  ASSERT_TRUE(test::writeFile(dir.file("plain"), std::vector<uint8_t>{'x'}));
  const std::string junk = dir.file("junk.png");
  const std::string missing = dir.file("none");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // junk + "2" names a file that is never created. It only makes the command a batch, and the
  // folder message must still come first. The cases cover the folder inside an -o path as well as
  // the one given to -O.
  const std::vector<Case> cases = {
      {{"encode", junk, "-o", missing + "/x.avif"},
       "oxel encode: error: cannot write " + missing + "/x.avif: the folder " + missing + ": No such file or directory"},
      {{"encode", junk, "-o", dir.file("plain") + "/x.avif"},
       "oxel encode: error: cannot write " + dir.file("plain") + "/x.avif: the folder " + dir.file("plain") +
           ": Not a directory"},
      {{"encode", junk, "-O", missing},
       "oxel encode: error: cannot write to the folder " + missing + ": No such file or directory"},
      {{"encode", junk, junk + "2", "-O", missing},
       "oxel encode: error: cannot write to the folder " + missing + ": No such file or directory"},
      {{"decode", junk, "-o", missing + "/x.png"},
       "oxel decode: error: cannot write " + missing + "/x.png: the folder " + missing + ": No such file or directory"},
      {{"decode", junk, junk + "2", "-O", dir.file("plain")},
       "oxel decode: error: cannot write to the folder " + dir.file("plain") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runTool(c.args);
    // Exit code 1, not 2: the command line is well formed, but the file system does not allow the
    // output.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(contains(run.output, c.message)) << run.output;
    // "not a PNG" is part of the message for unreadable picture data, so finding it would mean the
    // input was opened before the folder was checked.
    EXPECT_FALSE(contains(run.output, "not a PNG")) << run.output;
  }
}

// --- Batches ---------------------------------------------------------------------

TEST(ToolBatch, SeveralInputsMakeOneFileEachAsAloneWithASummary) {
  // Runs the same six inputs as a batch beside the inputs and as a batch into a folder, then
  // compares each output with a lone encode of the same input. The batch outputs are decoded the
  // same way afterwards.
  TempDir dir;
  TempDir out;
  const int kFiles = 6;
  std::vector<std::string> inputs;
  uint64_t bytesIn = 0;
  for (int i = 0; i < kFiles; ++i) {
    inputs.push_back(dir.file("p" + std::to_string(i) + ".png"));
    // Each file differs in width and alpha, so swapped outputs would be noticed: i = 0 is 24x16
    // with 3 channels, i = 3 is 48x16 with 4.
    ASSERT_TRUE(writeTestPng(inputs.back(), makePicture(24 + 8 * i, 16, 8, i % 2 == 1, i + 1), i % 2 ? 4 : 3));
    bytesIn += sizeOf(inputs.back());
  }
  // Beside the inputs, then in -O DIR; -j 1 makes each file as a lone
  // encode makes it.
  std::vector<std::string> args = {"encode", "-s", "9", "-j", "1"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const ToolRun beside = runTool(args);
  ASSERT_EQ(beside.exitCode, 0) << beside.output;
  // Appending -O to the same arguments sends the second run's files to the other folder, so the
  // first run's outputs remain for the comparison below.
  args.insert(args.end(), {"-O", out.path()});
  const ToolRun inFolder = runTool(args);
  ASSERT_EQ(inFolder.exitCode, 0) << inFolder.output;
  uint64_t bytesOut = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "p" + std::to_string(i) + ".avif";
    SCOPED_TRACE(name);
    TempFile alone(".avif");
    ASSERT_EQ(runTool({"encode", "-s", "9", "-j", "1", inputs[i], "-o", alone.path()}).exitCode, 0);
    EXPECT_EQ(test::readFile(dir.file(name)), test::readFile(alone.path()));
    EXPECT_EQ(test::readFile(out.file(name)), test::readFile(alone.path()));
    // The total is taken from the lone files. As both batches match them byte for byte, one sum
    // serves for both summaries.
    bytesOut += sizeOf(alone.path());
  }
  // The expected text ends at "in ", which leaves the rest of the summary line free to differ
  // between runs.
  for (const ToolRun* run : {&beside, &inFolder}) {
    EXPECT_TRUE(contains(run->output, "oxel encode: 6 files: 6 done, 0 failed, " + std::to_string(bytesIn) +
                                          " bytes in, " + std::to_string(bytesOut) + " bytes out, in "))
        << run->output;
    // Plain progress lines when stderr is no terminal.
    EXPECT_TRUE(contains(run->output, "oxel encode: 6/6 files, 0 failed\n")) << run->output;
    // The per-file summary lines are left to the batch summary.
    EXPECT_FALSE(contains(run->output, "frame(s)")) << run->output;
  }

  // Decoding several files is a batch as well, .png beside each or in -O.
  TempDir decoded;
  // -O and its folder sit at positions 1 and 2, ahead of the inputs; the erase near the end of
  // this test depends on that.
  std::vector<std::string> decodeArgs = {"decode", "-O", decoded.path()};
  for (int i = 0; i < kFiles; ++i) decodeArgs.push_back(out.file("p" + std::to_string(i) + ".avif"));
  const ToolRun decodeRun = runTool(decodeArgs);
  ASSERT_EQ(decodeRun.exitCode, 0) << decodeRun.output;
  EXPECT_TRUE(contains(decodeRun.output, "oxel decode: 6 files: 6 done, 0 failed, " + std::to_string(bytesOut) +
                                             " bytes in, "))
      << decodeRun.output;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "p" + std::to_string(i);
    TempFile alone(".png");
    // Reads the batch's own AVIF output, so both decodes start from the same bytes.
    ASSERT_EQ(runTool({"decode", out.file(name + ".avif"), "-o", alone.path()}).exitCode, 0);
    EXPECT_EQ(test::readFile(decoded.file(name + ".png")), test::readFile(alone.path())) << name;
  }
  // Removes positions 1 and 2, the -O and its folder, leaving "decode" and the six inputs. The PNG
  // files then go beside the AVIF files in out.
  decodeArgs.erase(decodeArgs.begin() + 1, decodeArgs.begin() + 3);
  ASSERT_EQ(runTool(decodeArgs).exitCode, 0);
  EXPECT_EQ(test::readFile(out.file("p0.png")), test::readFile(decoded.file("p0.png")));
}

// With neither -o nor -O the output names are made from the input names, so the extension has to
// follow --format: a.avif becomes a.ppm.
TEST(ToolBatch, ADecodeBatchTakesTheExtensionOfItsFormat) {
  TempDir dir;
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(writeTestPng(dir.file(std::string(name) + ".png"), makePicture(24, 16, 8, false, 7), 3));
    ASSERT_EQ(runTool({"encode", "-s", "9", dir.file(std::string(name) + ".png"), "-o",
                       dir.file(std::string(name) + ".avif")})
                  .exitCode,
              0);
  }
  const ToolRun run = runTool({"decode", "--quiet", "--format", "ppm", dir.file("a.avif"), dir.file("b.avif")});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const char* name : {"a", "b"}) {
    const std::vector<uint8_t> bytes = test::readFile(dir.file(std::string(name) + ".ppm"));
    // Must be fatal: the next line reads two bytes and would run past the end of a shorter file.
    ASSERT_GE(bytes.size(), 2u) << name;
    // "P6" is the magic of a binary PPM, so the content is checked and not just the extension.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "P6") << name;
  }
}

// Puts two inputs that fail in different ways, one of unknown content and one absent, between two
// good ones, so the batch has to carry on past both to reach c.png.
TEST(ToolBatch, AFailedFileDoesNotStopTheBatch) {
  TempDir dir;
  ASSERT_TRUE(writeTestPng(dir.file("a.png"), makePicture(16, 16, 8, false, 1), 3));
  ASSERT_TRUE(test::writeFile(dir.file("bad.png"), std::vector<uint8_t>{'n', 'o', 'p', 'e'}));
  ASSERT_TRUE(writeTestPng(dir.file("c.png"), makePicture(16, 16, 8, false, 2), 3));
  const ToolRun run = runTool({"encode", "-s", "9", dir.file("a.png"), dir.file("bad.png"), dir.file("missing.png"),
                               dir.file("c.png")});
  // One failure is enough for exit code 1, although the good files were written.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(fileExists(dir.file("a.avif")));
  EXPECT_TRUE(fileExists(dir.file("c.avif")));
  EXPECT_FALSE(fileExists(dir.file("bad.avif")));
  EXPECT_FALSE(fileExists(dir.file("missing.avif")));
  EXPECT_TRUE(contains(run.output, "oxel encode: 4 files: 2 done, 2 failed, ")) << run.output;
  // Failed files count towards the progress as well, so it still reaches 4/4.
  EXPECT_TRUE(contains(run.output, "oxel encode: 4/4 files, 2 failed\n")) << run.output;
  // The failures in input order, each with its messages.
  const size_t bad = run.output.find("oxel encode: failed: " + dir.file("bad.png") + "\noxel encode: error: " +
                                     dir.file("bad.png") + ": not a PNG, JPEG, PAM/PPM/PGM, Y4M or AVIF file\n");
  // Each search string spans the "failed:" line and the error line after it, so a match also
  // proves that no other output came between the two.
  const size_t missing = run.output.find("oxel encode: failed: " + dir.file("missing.png") +
                                         "\noxel encode: error: cannot open " + dir.file("missing.png") +
                                         ": No such file or directory\n");
  EXPECT_NE(bad, std::string::npos) << run.output;
  EXPECT_NE(missing, std::string::npos) << run.output;
  EXPECT_LT(bad, missing) << run.output;

  // --quiet keeps the failures only.
  const ToolRun quiet = runTool({"encode", "-s", "9", "--quiet", dir.file("a.png"), dir.file("bad.png")});
  EXPECT_EQ(quiet.exitCode, 1);
  // Compares the whole output, so any progress line, summary or mention of a.png would fail here.
  EXPECT_EQ(quiet.output, "oxel encode: failed: " + dir.file("bad.png") + "\noxel encode: error: " +
                              dir.file("bad.png") + ": not a PNG, JPEG, PAM/PPM/PGM, Y4M or AVIF file\n");
}

TEST(ToolBatch, OnATerminalTheProgressLineIsUpdatedInPlace) {
  // The in-place progress needs a real terminal, which script(1) provides; without it the test is
  // skipped, not failed.
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give the tool a terminal";
  TempDir dir;
  ASSERT_TRUE(writeTestPng(dir.file("a.png"), makePicture(16, 16, 8, false, 1), 3));
  ASSERT_TRUE(writeTestPng(dir.file("b.png"), makePicture(16, 16, 8, false, 2), 3));
  // Two shells read this line. The outer one expands $OXEL inside the double quotes, and the
  // single quotes survive to protect the paths in the shell that script starts. -e passes on the
  // tool's exit code and -q drops script's own messages; /dev/null takes the recording.
  const ToolRun run = runShell("/usr/bin/script -qec \"'$OXEL' encode -s 9 '" + dir.file("a.png") + "' '" +
                               dir.file("b.png") + "'\" /dev/null");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The carriage return goes back to the start of the line and ESC [K erases whatever a longer
  // earlier text left to the right.
  EXPECT_TRUE(contains(run.output, "\roxel encode: 2/2 files, 0 failed\033[K")) << run.output;
  // The line is erased before the summary; no line of its own per file.
  EXPECT_TRUE(contains(run.output, "\r\033[Koxel encode: 2 files: 2 done, 0 failed, ")) << run.output;
  // A terminal usually turns "\n" into "\r\n" on output, so both endings are checked to be sure
  // the progress text never ends a line.
  EXPECT_FALSE(contains(run.output, "files, 0 failed\n")) << run.output;
  EXPECT_FALSE(contains(run.output, "files, 0 failed\r\n")) << run.output;
}

// Command lines that contradict themselves or lack inputs, each expected to end with exit code 2
// and its own message.
TEST(ToolBatch, RefusalsOfTheCommandLine) {
  TempDir dir;
  TempDir other;
  ASSERT_TRUE(writeTestPng(dir.file("a.png"), makePicture(16, 16, 8, false), 3));
  ASSERT_TRUE(writeTestPng(dir.file("b.png"), makePicture(16, 16, 8, false), 3));
  ASSERT_TRUE(writeTestPng(other.file("a.png"), makePicture(16, 16, 8, false), 3));
  const std::string a = dir.file("a.png");
  const std::string b = dir.file("b.png");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The fourth case needs two folders: dir/a.png and other/a.png are different inputs, but -O
  // reduces both to other/a.avif, and one would overwrite the other.
  const std::vector<Case> cases = {
      {{"encode", a, b, "-o", dir.file("x.avif")},
       "oxel encode: error: -o names one file but the 2 inputs are a batch: -O DIR writes one file per input "
       "(--sequence or --fps makes them one sequence)"},
      {{"decode", a, b, "-o", dir.file("x.png")},
       "oxel decode: error: -o names one file but there are 2 inputs: -O DIR writes one file per input"},
      {{"encode", a, "-", "-O", other.path()},
       "oxel encode: error: standard input (-) has no name to make an output from; convert it alone with -o"},
      {{"encode", a, other.file("a.png"), "-O", other.path()},
       "oxel encode: error: two inputs would both be written to " + other.file("a.avif")},
      {{"encode"}, "oxel encode: error: no input files"},
      {{"info"}, "oxel info: error: expected one input file or more"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_TRUE(contains(run.output, c.message)) << run.output;
  }
  // These are the names the refused commands would have written, so their absence shows that
  // nothing was started.
  EXPECT_FALSE(fileExists(dir.file("x.avif")));
  EXPECT_FALSE(fileExists(dir.file("a.avif")));
  EXPECT_FALSE(fileExists(other.file("a.avif")));
}

TEST(ToolBatch, SequenceOrFpsKeepSeveralInputsOneSequence) {
  TempDir dir;
  ASSERT_TRUE(writeTestPng(dir.file("a.png"), makePicture(16, 16, 8, false, 1), 3));
  ASSERT_TRUE(writeTestPng(dir.file("b.png"), makePicture(16, 16, 8, false, 2), 3));
  // Each flag alone must be enough. Without either one, the same two inputs with -o are refused as
  // a batch, as RefusalsOfTheCommandLine checks.
  for (const std::vector<std::string>& flag : {std::vector<std::string>{"--sequence"}, {"--fps", "10"}}) {
    std::vector<std::string> args = {"encode", "-s", "9", dir.file("a.png"), dir.file("b.png"), "-o",
                                     dir.file("seq.avif")};
    args.insert(args.end(), flag.begin(), flag.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Both rounds write seq.avif, so it is inspected right after the run that made it.
    const Json json = infoJson(dir.file("seq.avif"));
    EXPECT_EQ(json["imageCount"].number, 2) << flag[0];
    EXPECT_TRUE(json["sequence"].boolean) << flag[0];
    // A batch would have written a.avif beside its input.
    EXPECT_FALSE(fileExists(dir.file("a.avif")));
  }
}

// --- info on several files ---------------------------------------------------------

TEST(ToolInfo, SeveralFilesInOrderAndAFailureAsAnObject) {
  TempDir dir;
  ASSERT_TRUE(writeTestPng(dir.file("a.png"), makePicture(16, 8, 8, false, 1), 3));
  ASSERT_TRUE(writeTestPng(dir.file("b.png"), makePicture(24, 8, 8, true, 2), 4));
  ASSERT_EQ(runTool({"encode", "-s", "9", dir.file("a.png"), dir.file("b.png")}).exitCode, 0);
  const std::string a = dir.file("a.avif");
  const std::string b = dir.file("b.avif");
  // An existing PNG, so opening it succeeds and the failure comes from its content.
  const std::string broken = dir.file("a.png");

  // The order b, broken, a is not alphabetical, so the array can match it only by following the
  // arguments. The failing file stands in the middle to show that the one after it is still
  // reported.
  const ToolRun json = runTool({"info", "--json", b, broken, a});
  EXPECT_EQ(json.exitCode, 1);
  // The error is on stderr too; the array is the rest.
  const std::string message = broken + ": not a readable AVIF file";
  const size_t errorLine = json.output.find("oxel info: error: " + message);
  ASSERT_NE(errorLine, std::string::npos) << json.output;
  std::string text = json.output;
  // runTool's output holds the error line among the JSON, so the line is cut out together with its
  // newline before parsing: found at 0 with its newline at 60, it takes 60 + 1 - 0 = 61
  // characters.
  text.erase(errorLine, text.find('\n', errorLine) + 1 - errorLine);
  Json array;
  ASSERT_TRUE(JsonReader(text).read(&array)) << text;
  ASSERT_EQ(array.type, Json::kArray);
  ASSERT_EQ(array.items.size(), 3u);
  EXPECT_EQ(array.items[0]["file"].text, b);
  EXPECT_EQ(array.items[0]["width"].number, 24);
  EXPECT_EQ(array.items[1]["file"].text, broken);
  // Compares only the beginning, so the error text may go on with details.
  EXPECT_EQ(array.items[1]["error"].text.compare(0, message.size(), message), 0) << array.items[1]["error"].text;
  // Exactly "file" and "error": a failed file must carry no half-filled picture fields.
  EXPECT_EQ(array.items[1].members.size(), 2u);
  EXPECT_EQ(array.items[2]["file"].text, a);
  EXPECT_EQ(array.items[2]["width"].number, 16);

  const ToolRun plain = runTool({"info", a, b});
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  const size_t first = plain.output.find("File:             " + a + " (");
  // Unlike the first search this one starts with a newline, so second points at the line break
  // just before b's block, not at its "File:".
  const size_t second = plain.output.find("\nFile:             " + b + " (");
  EXPECT_NE(first, std::string::npos) << plain.output;
  EXPECT_NE(second, std::string::npos) << plain.output;
  EXPECT_LT(first, second);
  // A blank line between the blocks.
  EXPECT_EQ(plain.output.compare(second - 1, 2, "\n\n"), 0) << plain.output;
  // Searching from second on keeps a match in a's block from counting for b.
  EXPECT_TRUE(contains(plain.output.substr(second), "Size:             24x8")) << plain.output;
}

}  // namespace
}  // namespace tooltest
}  // namespace oxel
