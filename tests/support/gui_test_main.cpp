#include "tests/support/test_run.h"

#include <QGuiApplication>
#include <QQuickStyle>

#include <cstdlib>

// The test executables that load QML run with a GUI application (offscreen) and the
// program's style.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    return velm::test::runAllTests(argc, argv);
}
