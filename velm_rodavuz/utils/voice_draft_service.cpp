#include "velm_rodavuz/utils/voice_draft_service.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFile>

namespace velm::app {

namespace {
QString voiceDraftPrefix(const chat::AccountId& account) {
    return VoiceDraftService::kKeyPrefix + account.owner() + QLatin1Char('_');
}

template <typename F>
void written(const QString& what, F write) {
    try {
        write();
    } catch (...) {
        Logger::warning(QStringLiteral("VOICE_DRAFT: could not ") + what + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}
}  // namespace

VoiceDraftService& VoiceDraftService::instance() {
    static VoiceDraftService service;
    return service;
}

QString VoiceDraftService::keyFor(const chat::AccountId& account, const QString& conversationId) {
    return voiceDraftPrefix(account) + conversationId;
}

void VoiceDraftService::init(const std::optional<chat::AccountId>& account) {
    account_ = account;
    drafts_.clear();
    if (!account_) return;
    platform::Preferences& prefs = platform::Preferences::instance();
    const QString prefix = voiceDraftPrefix(*account_);
    for (const QString& key : prefs.keysWithPrefix(prefix)) {
        std::optional<QString> text;
        try {
            text = prefs.getString(key);
        } catch (const platform::PreferencesError&) {
            continue;
        }
        if (!text || text->isEmpty()) continue;
        if (std::optional<chat::VoiceDraft> draft = chat::VoiceDraft::decode(*text))
            drafts_.insert(key.mid(prefix.size()), *draft);
    }
}

void VoiceDraftService::saveDraft(const QString& conversationId, const chat::VoiceDraft& draft) {
    drafts_.insert(conversationId, draft);
    if (account_) {
        const QString key = keyFor(*account_, conversationId);
        written(QStringLiteral("save a draft"), [&] { platform::Preferences::instance().setString(key, draft.encode()); });
    }
    Q_EMIT draftsChanged();
}

void VoiceDraftService::clearDraft(const QString& conversationId, bool deleteFile) {
    auto it = drafts_.find(conversationId);
    if (it == drafts_.end()) return;
    const chat::VoiceDraft draft = *it;
    drafts_.erase(it);
    if (deleteFile && QFile::exists(draft.audioPath)) QFile::remove(draft.audioPath);
    if (account_) {
        const QString key = keyFor(*account_, conversationId);
        written(QStringLiteral("remove a draft"), [&] { platform::Preferences::instance().remove(key); });
    }
    Q_EMIT draftsChanged();
}

std::optional<chat::VoiceDraft> VoiceDraftService::getDraft(const QString& conversationId) const {
    auto it = drafts_.constFind(conversationId);
    if (it == drafts_.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace velm::app
