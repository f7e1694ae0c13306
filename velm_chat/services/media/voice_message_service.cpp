#include "velm_chat/services/media/voice_message_service.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "velm_chat/utils/logger.h"

#include <QDir>

#include <stdexcept>

namespace velm::chat {

VoiceMessageService& VoiceMessageService::instance() { return core::ThreadContext::local<VoiceMessageService>(); }

QCoro::Task<> VoiceMessageService::initialize() {
    try {
        const QString folder = QDir(platform::AppFolders::instance().applicationSupport()).filePath(QStringLiteral("voice_messages"));
        folder_ = folder;
        if (!QDir(folder).exists()) {
            if (!platform::ensurePrivateFolder(folder))
                throw std::runtime_error(("cannot create " + folder).toStdString());
            Logger::info(QStringLiteral("VOICE SERVICE: Created voice message directory"));
        }
        Logger::info(QStringLiteral("VOICE SERVICE: Initialized successfully with hybrid architecture"));
    } catch (...) {
        Logger::error(QStringLiteral("VOICE SERVICE: Initialization failed: ") + core::currentExceptionText());
    }
    co_return;
}

}  // namespace velm::chat
