#include "tests/velm_chat/services/child_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>

namespace velm::test {

namespace {
constexpr int kBoundMs = 30000;
}

ChildProcess::ChildProcess(const QString& testName, const QString& role, const QList<QPair<QString, QString>>& env) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(role, QStringLiteral("1"));
    for (const auto& [name, value] : env) environment.insert(name, value);
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName});
}

ChildProcess::~ChildProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(kBoundMs);
    }
}

bool ChildProcess::waitForLine(const QByteArray& marker) {
    QElapsedTimer bound;
    bound.start();
    while (!output_.contains(marker)) {
        if (bound.elapsed() > kBoundMs || process_.state() == QProcess::NotRunning) {
            output_ += process_.readAll();
            return output_.contains(marker);
        }
        process_.waitForReadyRead(100);
        output_ += process_.readAll();
    }
    return true;
}

void ChildProcess::send(const QByteArray& line) {
    process_.write(line + '\n');
    process_.waitForBytesWritten(kBoundMs);
}

bool ChildProcess::waitForExit() {
    const bool ended = !running() || process_.waitForFinished(kBoundMs);
    output_ += process_.readAll();
    return ended && process_.exitStatus() == QProcess::NormalExit;
}

}  // namespace velm::test
