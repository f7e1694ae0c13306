#include "tests/support/test_run.h"

#include <QCoreApplication>

#include <cstdlib>

// Every test executable runs with a Qt application on the main thread, offscreen.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication app(argc, argv);
    return velm::test::runAllTests(argc, argv);
}
