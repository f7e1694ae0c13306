#include "velm_rodavuz/screens/chat/sticker_save.h"

#include "core/async.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QFile>
#include <QFileInfo>

namespace velm::app::sticker_save {

QCoro::Task<Notice> addToMyStickers(QString storedMediaPath) {
    if (storedMediaPath.isEmpty()) co_return Notice{QString(), SnackTone::Plain};
    QString failure;
    int count = 0;
    try {
        const QString file = chat::MediaPathResolver::resolve(storedMediaPath);
        if (file.isEmpty() || chat::MediaPathResolver::isRemote(file) || !QFileInfo(file).isFile())
            co_return Notice{QStringLiteral("Sticker not yet downloaded"), SnackTone::Warning};
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
        QList<QByteArray> images{in.readAll()};
        auto importing = chat::StickerService::instance().importStickerBytes(std::move(images));
        count = co_await std::move(importing);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) co_return Notice{QStringLiteral("Could not save sticker: ") + failure, SnackTone::Error};
    if (count < 1) co_return Notice{QStringLiteral("Could not save sticker"), SnackTone::Error};
    co_return Notice{QStringLiteral("Added to your stickers"), SnackTone::Success};
}

}  // namespace velm::app::sticker_save
