#include "velm_rodavuz/utils/media_batch_save.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_poster.h"
#include "core/worker.h"

namespace velm::app::media_batch_save {

namespace {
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
    const core::ThreadPoster caller = core::ThreadPoster::current();
    const int total = int(items.size());
    auto tell = [caller, progress](int done, int all) {
        if (progress) caller.post([progress, done, all] { progress(done, all); });
    };
    auto copies = [items = std::move(items), cancel, tell, total]() {
        Outcome out;
        qint64 toldAt = core::clock().monotonicMs();
        const auto due = [&toldAt]() {
            const qint64 now = core::clock().monotonicMs();
            if (now - toldAt < kProgressMs) return false;
            toldAt = now;
            return true;
        };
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

}  // namespace velm::app::media_batch_save
