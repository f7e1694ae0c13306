#include "velm_rodavuz/screens/chat/bubbles/video_thumbnail_memo.h"

#include "core/async.h"
#include "velm_chat/services/media/video_thumbnail_helper.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <utility>
#include <vector>

namespace velm::app::video_thumbnail_memo {

namespace {

struct Waiter {
    QPointer<QObject> context;
    std::function<void(const QString&)> made;
};

struct Attempt {
    bool finished = false;
    QString file;  // empty: nothing was made
    std::vector<Waiter> waiters;
};

struct Memo {
    QHash<QString, Attempt> attempts;
    Maker maker;
    int generation = 0;  // a reset in a test drops answers of attempts started before it
};

Memo& memo() {
    static Memo m;
    return m;
}

QCoro::Task<std::optional<QString>> makeReceived(QString videoPath, QString messageId) {
    auto making = chat::MediaUploadService::generateThumbnailForReceivedVideo(std::move(videoPath), std::move(messageId));
    co_return co_await std::move(making);
}

QCoro::Task<> run(QString messageId, QString videoPath, int generation) {
    const Maker maker = memo().maker ? memo().maker : Maker(makeReceived);
    std::optional<QString> made;
    try {
        auto making = maker(videoPath, messageId);
        made = co_await std::move(making);
    } catch (...) {
        Logger::info(QStringLiteral("Failed to generate thumbnail for ") + messageId + QStringLiteral(": ") +
                     core::currentExceptionText());
    }
    if (memo().generation != generation) co_return;
    auto it = memo().attempts.find(messageId);
    if (it == memo().attempts.end()) co_return;
    it->finished = true;
    it->file = made && QFileInfo(*made).isFile() ? *made : QString();
    std::vector<Waiter> waiters = std::exchange(it->waiters, {});
    const QString file = it->file;
    if (file.isEmpty()) co_return;
    for (Waiter& w : waiters)
        if (w.context) w.made(file);
}

}  // namespace

std::optional<QString> request(const QString& messageId, const QString& videoPath, QObject* context,
                               std::function<void(const QString& file)> made) {
    auto it = memo().attempts.find(messageId);
    if (it != memo().attempts.end()) {
        if (!it->finished) {
            it->waiters.push_back(Waiter{QPointer<QObject>(context), std::move(made)});
            return std::nullopt;
        }
        if (it->file.isEmpty()) return std::nullopt;
        if (QFileInfo(it->file).isFile()) return it->file;
        // The made file went away: it may be made again.
        memo().attempts.erase(it);
    }
    Attempt& attempt = memo().attempts[messageId];
    attempt.waiters.push_back(Waiter{QPointer<QObject>(context), std::move(made)});
    core::start(run(messageId, videoPath, memo().generation), QStringLiteral("bubble.videoThumbnail"));
    return std::nullopt;
}

void setMakerForTests(Maker maker) {
    memo().maker = std::move(maker);
    memo().attempts.clear();
    ++memo().generation;
}

}  // namespace velm::app::video_thumbnail_memo
