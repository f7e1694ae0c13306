#pragma once

#include "velm_chat/database/account_id.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace velm::chat {
struct ReplyState;
}

namespace velm::app {

// The unsent text of each conversation (its wire text, mention markup included), kept in
// memory and in the preferences under "chat_draft_" + account id + "_" + conversation id:
// each account on the computer sees only its own drafts. Listeners hear of every change.
class DraftService final : public QObject {
    Q_OBJECT
public:
    static constexpr QLatin1String kKeyPrefix{"chat_draft_"};

    // The one service of the process.
    static DraftService& instance();
    DraftService() = default;

    // Loads the drafts of the account and forgets those of any other; none (signed out)
    // holds no drafts. The shell calls it after a session install and at every switch.
    void init(const std::optional<chat::AccountId>& account);
    const std::optional<chat::AccountId>& account() const { return account_; }

    // From memory; the store is read only by init.
    std::optional<QString> getDraft(const QString& conversationId) const;
    // A blank text clears the draft; the same text again changes nothing. False when the
    // store could not be written (the draft stays in memory) or no account is active.
    bool saveDraft(const QString& conversationId, const QString& text);
    // The same for a text typed under `account`: written only while that account is the
    // bound one, so a late restore never lands in the drafts of the account that came next.
    bool saveDraftFor(const std::optional<chat::AccountId>& account, const QString& conversationId,
                      const QString& text);
    bool clearDraft(const QString& conversationId);
    // Removes the stored drafts of the bound account (it signs out); memory keeps them
    // until the next `init`.
    void forgetStoredDrafts();

    static QString keyFor(const chat::AccountId& account, const QString& conversationId);

    // The reply being written in a conversation whose screen closed, in memory only and
    // forgotten by init: a screen opened again for that conversation takes it back once.
    // A reply of another account than the active one is not kept.
    void keepReply(const chat::AccountId& account, const QString& conversationId, const chat::ReplyState& reply);
    std::shared_ptr<const chat::ReplyState> takeReply(const QString& conversationId);

Q_SIGNALS:
    void draftsChanged();

private:
    std::optional<chat::AccountId> account_;
    QHash<QString, QString> drafts_;
    QHash<QString, std::shared_ptr<const chat::ReplyState>> replies_;
};

}  // namespace velm::app
