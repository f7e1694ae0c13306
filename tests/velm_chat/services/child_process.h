#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace velm::test {

// This test executable run again as a child process for one helper test, which acts only
// when the environment variable named `role` is set. Every wait on the child is bounded.
class ChildProcess {
public:
    ChildProcess(const QString& testName, const QString& role, const QList<QPair<QString, QString>>& env = {});
    ~ChildProcess();

    // Waits until the child has written a line holding `marker`; false when it ended or
    // 30 s went by first.
    bool waitForLine(const QByteArray& marker);
    void send(const QByteArray& line);
    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Waits for the child to end, blocking this thread's events; false when it did not
    // end within 30 s.
    bool waitForExit();
    QByteArray output() const { return output_; }

private:
    QProcess process_;
    QByteArray output_;
};

}  // namespace velm::test
