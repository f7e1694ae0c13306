#include "velm_rodavuz/utils/media_batch_save.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_poster.h"
#include "core/worker.h"

namespace velm::app::media_batch_save {

namespace {
// Whether the next progress report is due, kProgressMs after the last one.
class ProgressPace {
public:
    bool due() {
        const qint64 now = core::clock().monotonicMs();
        if (now - toldAt_ < kProgressMs) return false;
        toldAt_ = now;
        return true;
    }

private:
    qint64 toldAt_ = core::clock().monotonicMs();
};

// Progress told on the thread that started the save.
Progress toCaller(Progress progress) {
    const core::ThreadPoster caller = core::ThreadPoster::current();
    return [caller, progress](int done, int all) {
        if (progress) caller.post([progress, done, all] { progress(done, all); });
    };
}

QString kindName(ChatMediaSaveHelper::SaveItem::Kind kind) {
    switch (kind) {
    case ChatMediaSaveHelper::SaveItem::Kind::image: return QStringLiteral("Image");
    case ChatMediaSaveHelper::SaveItem::Kind::video: return QStringLiteral("Video");
    case ChatMediaSaveHelper::SaveItem::Kind::document: return QStringLiteral("Document");
    }
    return QString();
}
}  // namespace

QCoro::Task<Outcome> run(std::vector<std::optional<ChatMediaSaveHelper::SaveItem>> items,
                         std::shared_ptr<std::atomic<bool>> cancel, Progress progress) {
    const int total = int(items.size());
    const Progress tell = toCaller(std::move(progress));
    auto copies = [items = std::move(items), cancel, tell, total]() {
        Outcome out;
        ProgressPace pace;
        const auto due = [&pace]() { return pace.due(); };
        for (int i = 0; i < total; ++i) {
            if (*cancel) {
                out.cancelled = true;
                break;
            }
            const auto& item = items[size_t(i)];
            if (!item) {
                ++out.failed;
                continue;
            }
            const SavedMediaLocation::CopyProgress step = [&](qint64, qint64) {
                if (due()) tell(i, total);
                return !*cancel;
            };
            try {
                ChatMediaSaveHelper::copyItem(*item, step);
                ++out.saved;
            } catch (const SavedMediaLocation::SaveCancelled&) {
                out.cancelled = true;
                break;
            } catch (...) {
                ++out.failed;
                out.errors << kindName(item->kind) + QStringLiteral(" save failed: ") + core::currentExceptionText();
            }
            if (due()) tell(i + 1, total);
        }
        tell(out.saved + out.failed, total);
        return out;
    };
    Outcome outcome = co_await core::runOnWorker(std::move(copies));
    co_return outcome;
}

QCoro::Task<QString> runOne(Copy copy, std::shared_ptr<std::atomic<bool>> cancel, Progress percent) {
    const Progress tell = toCaller(std::move(percent));
    auto copying = [copy = std::move(copy), cancel, tell]() {
        ProgressPace pace;
        const SavedMediaLocation::CopyProgress step = [&](qint64 copied, qint64 total) {
            if (total > 0 && pace.due()) tell(int(copied * 100 / total), 100);
            return !*cancel;
        };
        return copy(step);
    };
    QString saved = co_await core::runOnWorker(std::move(copying));
    co_return saved;
}

}  // namespace velm::app::media_batch_save
