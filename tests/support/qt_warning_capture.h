#pragma once

#include <QStringList>
#include <QtGlobal>

namespace velm::test {

// Catches Qt's warnings and errors (debug and info lines are let through) while installed,
// so a view test can assert that loading and driving its QML printed none.
class QtWarningCapture {
public:
    // Starts catching and forgets what was caught before.
    void install();
    // Gives the handler that was installed before back.
    void restore();
    void clear();
    const QStringList& lines() const;

private:
    QtMessageHandler previous_ = nullptr;
};

}  // namespace velm::test
