#include "velm_rodavuz/utils/draft_service.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {
QString accountPrefix(const chat::AccountId& account) {
    return DraftService::kKeyPrefix + account.owner() + QLatin1Char('_');
}

// Runs a store write; a failure is logged and answered false.
template <typename F>
bool written(const QString& what, const QString& conversationId, F write) {
    try {
        write();
        return true;
    } catch (...) {
        Logger::warning(QStringLiteral("DRAFT: could not ") + what + QStringLiteral(" the draft of ") + conversationId +
                        QStringLiteral(": ") + core::currentExceptionText());
        return false;
    }
}
}  // namespace

DraftService& DraftService::instance() {
    static DraftService service;
    return service;
}

QString DraftService::keyFor(const chat::AccountId& account, const QString& conversationId) {
    return accountPrefix(account) + conversationId;
}

void DraftService::init(const std::optional<chat::AccountId>& account) {
    const bool hadDrafts = !drafts_.isEmpty();
    account_ = account;
    drafts_.clear();
    replies_.clear();
    if (account_) {
        platform::Preferences& prefs = platform::Preferences::instance();
        const QString prefix = accountPrefix(*account_);
        for (const QString& key : prefs.keysWithPrefix(prefix)) {
            std::optional<QString> text;
            try {
                text = prefs.getString(key);
            } catch (const platform::PreferencesError&) {
                continue;  // not a text: not a draft this service wrote
            }
            if (text && !text->isEmpty()) drafts_.insert(key.mid(prefix.size()), *text);
        }
    }
    // Views of the previous account's drafts must redraw.
    if (hadDrafts || !drafts_.isEmpty()) Q_EMIT draftsChanged();
}

std::optional<QString> DraftService::getDraft(const QString& conversationId) const {
    auto it = drafts_.constFind(conversationId);
    if (it == drafts_.constEnd()) return std::nullopt;
    return *it;
}

bool DraftService::saveDraft(const QString& conversationId, const QString& text) {
    if (text.trimmed().isEmpty()) return clearDraft(conversationId);
    if (!account_) return false;
    auto it = drafts_.constFind(conversationId);
    if (it != drafts_.constEnd() && *it == text) return true;
    drafts_.insert(conversationId, text);
    const QString key = keyFor(*account_, conversationId);
    if (!written(QStringLiteral("save"), conversationId, [&] { platform::Preferences::instance().setString(key, text); }))
        return false;
    Q_EMIT draftsChanged();
    return true;
}

bool DraftService::saveDraftFor(const std::optional<chat::AccountId>& account, const QString& conversationId,
                                const QString& text) {
    if (!account || account != account_) {
        Logger::warning(QStringLiteral("DRAFT: not kept for ") + conversationId +
                        QStringLiteral(": it was typed under another account"));
        return false;
    }
    return saveDraft(conversationId, text);
}

bool DraftService::clearDraft(const QString& conversationId) {
    if (!account_ || !drafts_.contains(conversationId)) return true;
    drafts_.remove(conversationId);
    const QString key = keyFor(*account_, conversationId);
    if (!written(QStringLiteral("remove"), conversationId, [&] { platform::Preferences::instance().remove(key); }))
        return false;
    Q_EMIT draftsChanged();
    return true;
}

void DraftService::forgetStoredDrafts() {
    if (!account_) return;
    platform::Preferences& prefs = platform::Preferences::instance();
    for (const QString& key : prefs.keysWithPrefix(accountPrefix(*account_))) {
        const QString conversationId = key.mid(accountPrefix(*account_).size());
        written(QStringLiteral("remove"), conversationId, [&] { prefs.remove(key); });
    }
}

void DraftService::keepReply(const chat::AccountId& account, const QString& conversationId,
                             const chat::ReplyState& reply) {
    if (account_ != account || conversationId.isEmpty() || !reply.replyingTo) return;
    replies_.insert(conversationId, std::make_shared<const chat::ReplyState>(reply));
}

std::shared_ptr<const chat::ReplyState> DraftService::takeReply(const QString& conversationId) {
    return replies_.take(conversationId);
}

}  // namespace velm::app
