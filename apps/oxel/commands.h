#ifndef OXEL_APPS_OXEL_COMMANDS_H
#define OXEL_APPS_OXEL_COMMANDS_H

// The sub-commands; each takes the arguments after its name and returns the
// process exit code (see ExitCode in cli.h).

namespace oxeltool {

int runEncode(int argc, char** argv);
int runDecode(int argc, char** argv);
int runInfo(int argc, char** argv);

}  // namespace oxeltool

#endif
