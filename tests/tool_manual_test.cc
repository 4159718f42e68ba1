// Every example command of the tool's manual, run as printed, in order, in
// a scratch folder that holds the pictures the examples name.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tool_support.h"

namespace oxel {
namespace {

using namespace tooltest;
using test::Picture;

// The indented lines of the manual that run the tool: commands start with
// "oxel " or pipe into it.
std::vector<std::string> manualExamples() {
  std::ifstream manual(OXEL_TOOL_MANUAL);
  std::vector<std::string> examples;
  std::string line;
  while (std::getline(manual, line)) {
    if (line.compare(0, 4, "    ") != 0) continue;
    const std::string command = line.substr(4);
    if (command.compare(0, 5, "oxel ") == 0 || command.find("| oxel ") != std::string::npos) {
      examples.push_back(command);
    }
  }
  return examples;
}

// The command with every call of the tool pointing at the built program.
std::string withTool(const std::string& command) {
  std::string result;
  size_t start = 0;
  while (start <= command.size()) {
    const size_t found = command.find("oxel ", start);
    if (found == std::string::npos) break;
    const bool isCommand = found == 0 || command.compare(found - 2, 2, "| ") == 0;
    result += command.substr(start, found - start);
    result += isCommand ? std::string(OXEL_TOOL) + " " : std::string("oxel ");
    start = found + 5;
  }
  return result + command.substr(start);
}

// The pictures the examples name, small so that every example stays quick.
void writeFixtures(const std::string& dir) {
  const Picture photo = makePicture(96, 64, 8, false, 3);
  ASSERT_TRUE(writeTestPng(dir + "/photo.png", photo, 3));
  ASSERT_TRUE(writeTestJpeg(dir + "/photo.jpg", photo, {}, {}));
  ASSERT_TRUE(writeTestPng(dir + "/screenshot.png", makePicture(64, 48, 8, true, 4), 4));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(writeTestPng(dir + "/frame" + std::to_string(i) + ".png", makePicture(48, 32, 8, false, 10 + i), 3));
  }
}

TEST(ToolManual, EveryExampleRuns) {
  const std::vector<std::string> examples = manualExamples();
  ASSERT_GE(examples.size(), 5u) << "the manual's examples were not found in " << OXEL_TOOL_MANUAL;
  char scratch[] = "/tmp/oxel-manual-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;
  writeFixtures(dir);
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    std::string output;
    int exitCode = -1;
    // The examples use the shell for globs, pipes and redirections.
    test::runProgram({"/bin/sh", "-c", "cd '" + dir + "' && " + withTool(example)}, &output, &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  }
  std::string output;
  int exitCode = -1;
  test::runProgram({"/bin/rm", "-rf", dir}, &output, &exitCode);
}

}  // namespace
}  // namespace oxel
