#pragma once

#include "velm_chat/database/account_id.h"
#include "velm_chat/models/voice_draft.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

namespace velm::app {

// The voice draft of each conversation (at most one), kept in memory and in the preferences
// under "voice_draft_" + account id + "_" + conversation id, so each account on the computer
// sees only its own. The audio files lie in the voice-note folder.
class VoiceDraftService final : public QObject {
    Q_OBJECT
public:
    static constexpr QLatin1String kKeyPrefix = chat::VoiceDraft::kKeyPrefix;

    static VoiceDraftService& instance();
    VoiceDraftService() = default;

    // Loads the stored drafts of the account (a value that does not decode is skipped and
    // stays); none (signed out) holds none. Run with the text drafts at every account change.
    void init(const std::optional<chat::AccountId>& account);
    const std::optional<chat::AccountId>& account() const { return account_; }
    void saveDraft(const QString& conversationId, const chat::VoiceDraft& draft);
    // Drops a held draft, its audio file too when asked; nothing held changes nothing.
    void clearDraft(const QString& conversationId, bool deleteFile = false);
    std::optional<chat::VoiceDraft> getDraft(const QString& conversationId) const;

    static QString keyFor(const chat::AccountId& account, const QString& conversationId);

Q_SIGNALS:
    void draftsChanged();

private:
    std::optional<chat::AccountId> account_;
    QHash<QString, chat::VoiceDraft> drafts_;
};

}  // namespace velm::app
