#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Every test executable runs with a Qt application on the main thread, offscreen.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
