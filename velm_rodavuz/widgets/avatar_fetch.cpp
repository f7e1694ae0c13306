#include "velm_rodavuz/widgets/avatar_fetch.h"

#include "core/clock.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QFile>
#include <QUuid>

#include <memory>
#include <stdexcept>

namespace velm::app {

QCoro::Task<QByteArray> AvatarFetch::get(chat::TransferFacility& facility, QString url,
                                         QList<QPair<QByteArray, QByteArray>> headers, QString scratchDirectory) {
    chat::DownloadTask task;
    task.taskId = QStringLiteral("avatar-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    task.url = url;
    task.baseDirectory = scratchDirectory;
    task.filename = task.taskId;
    task.maxBytes = kMaxBytes;
    task.headers = std::move(headers);
    const QString taskId = task.taskId;
    auto timedOut = std::make_shared<bool>(false);
    core::TimerHandle deadline = core::clock().singleShot(kTimeoutMs, [&facility, taskId, timedOut] {
        *timedOut = true;
        facility.cancelTaskWithId(taskId);
    });
    std::function<void(double)> noProgress = [](double) {};
    auto running = facility.download(task, noProgress);
    const chat::TaskStatusUpdate done = co_await std::move(running);
    deadline.cancel();
    const QString file = task.filePath();
    if (*timedOut) {
        QFile::remove(file);
        throw std::runtime_error("no answer within 30 s");
    }
    if (done.status != chat::TaskStatus::complete) {
        QFile::remove(file);
        const QString why = done.exception ? done.exception->description : chat::taskStatusName(done.status);
        throw std::runtime_error(why.toStdString());
    }
    QFile body(file);
    if (!body.open(QIODevice::ReadOnly)) throw std::runtime_error("the download could not be read back");
    QByteArray bytes = body.read(kMaxBytes + 1);
    body.close();
    body.remove();
    co_return bytes;
}

}  // namespace velm::app
