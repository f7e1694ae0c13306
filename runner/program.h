#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {
class AppRootState;
}

namespace velm::runner {

struct Program;

// The running program's objects inside an application that already exists: the hand-over
// to a running instance, the data folder move, the main window, the configuration, the
// sign-in state and the root view with its working half. Torn down in reverse.
class RunningProgram {
public:
    RunningProgram();
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Once; asks the application to exit (with its code) when start-up cannot go on.
    QCoro::Task<> start();
    // The root view's state; null before start built it.
    app::AppRootState* root() const;

private:
    std::unique_ptr<Program> program_;
};

// Ends the event loop with the code, also when asked before the loop runs.
void exitOnceTheLoopRuns(int code);

// The program: the uninstall clean-up, the application and its loop around RunningProgram.
// Answers the exit code.
int runProgram(int argc, char** argv);

}  // namespace velm::runner
