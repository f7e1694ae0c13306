#include "velm_rodavuz/screens/chat/voice_note_save.h"

#include "core/date_time.h"
#include "core/async.h"
#include "velm_rodavuz/services/saved_media_location.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>

#include <stdexcept>

namespace velm::app::voice_note_save {

namespace {
Outcome failed(const QString& why) {
    Logger::warning(QStringLiteral("SAVE_VOICE: not saved: ") + why);
    return {QString(), QStringLiteral("Failed to save voice: ") + why};
}
}  // namespace

Outcome saveInto(const QString& folder, const QString& source, const core::DateTime& createdAt,
                 const SavedMediaLocation::CopyProgress& step) {
    if (source.isEmpty() || !QFileInfo(source).isFile()) return failed(QStringLiteral("Voice file not found"));
    const QFileInfo file(source);
    // A leading dot does not start an extension.
    const QString suffix = file.completeBaseName().isEmpty() ? QString() : file.suffix();
    const QString extension = suffix.isEmpty() ? QStringLiteral(".m4a") : QLatin1Char('.') + suffix;
    try {
        const QString name =
            SavedMediaLocation::copyToNewFile(folder, SavedMediaLocation::voiceBaseName(createdAt), extension, source, step);
        Logger::info(QStringLiteral("SAVE_VOICE: saved ") + name);
        return {name, QStringLiteral("Voice saved to Downloads/velm")};
    } catch (const SavedMediaLocation::SaveCancelled&) {
        throw;
    } catch (...) {
        return failed(core::currentExceptionText());
    }
}

Outcome saveToDownloads(const QString& source, const core::DateTime& createdAt,
                        const SavedMediaLocation::CopyProgress& step) {
    QString folder;
    try {
        folder = SavedMediaLocation::ensureDesktopVelmDownloadDirectory();
    } catch (...) {
        return failed(core::currentExceptionText());
    }
    return saveInto(folder, source, createdAt, step);
}

}  // namespace velm::app::voice_note_save
