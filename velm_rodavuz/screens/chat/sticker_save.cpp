#include "velm_rodavuz/screens/chat/sticker_save.h"

#include "core/async.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QFile>
#include <QFileInfo>

namespace velm::app::sticker_save {

QCoro::Task<QString> addToMyStickers(QString storedMediaPath) {
    if (storedMediaPath.isEmpty()) co_return QString();
    QString failure;
    int count = 0;
    try {
        const QString file = chat::MediaPathResolver::resolve(storedMediaPath);
        if (file.isEmpty() || chat::MediaPathResolver::isRemote(file) || !QFileInfo(file).isFile())
            co_return QStringLiteral("Sticker not yet downloaded");
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
        QList<QByteArray> images{in.readAll()};
        auto importing = chat::StickerService::instance().importStickerBytes(std::move(images));
        count = co_await std::move(importing);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) co_return QStringLiteral("Could not save sticker: ") + failure;
    co_return count >= 1 ? QStringLiteral("Added to your stickers") : QStringLiteral("Could not save sticker");
}

}  // namespace velm::app::sticker_save
