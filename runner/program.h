#pragma once

namespace velm::runner {

// The program: the uninstall clean-up, the hand-over to a running instance, the data
// folder move, the main window and the application loop. Answers the exit code.
int runProgram(int argc, char** argv);

}  // namespace velm::runner
