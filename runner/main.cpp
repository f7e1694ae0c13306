#include "runner/program.h"

int main(int argc, char** argv) { return velm::runner::runProgram(argc, argv); }
