#pragma once

#include "core/providers.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <list>
#include <memory>
#include <optional>

namespace velm::app {

// The key of the conversation selected in the desktop split view.
extern const core::Provider<std::optional<QString>> selectedChatIdProvider;

// What one conversation view of the split view was opened with.
struct ChatViewConfig {
    QString displayName;
    std::optional<QString> chatId;
    std::optional<QString> peerId;
    std::optional<QString> groupId;
    bool isGroup = false;
    bool isNoteToSelf = false;
};

// The conversations section of the desktop home: the list on the left, the chosen
// conversation on the right. Conversation views are kept per selection key (the chat id,
// or "contact_" + peer id before the chat exists), at most kMaxCachedViews, the least
// recently chosen dropped first; a contact's view is re-keyed to its chat id once that is
// known, so one conversation never has two views.
class DesktopLayout : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selectedKey READ selectedKeyText NOTIFY changed)
    Q_PROPERTY(QString selectedName READ selectedNameText NOTIFY changed)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
    Q_PROPERTY(QVariantMap current READ current NOTIFY changed)
    Q_PROPERTY(QVariantMap list READ list CONSTANT)

public:
    static constexpr int kMaxCachedViews = 20;

    // scope: where the selection and the pending selection live (none in isolated tests).
    explicit DesktopLayout(core::ProviderScope* scope, QObject* parent = nullptr);
    ~DesktopLayout() override;

    // Empty texts stand for none. A message id opens the conversation at that message (a
    // search hit), also a view already open.
    Q_INVOKABLE void onChatSelected(const QString& chatId, const QString& contactId, const QString& contactName,
                                    bool isGroup = false, bool isNoteToSelf = false,
                                    const QString& messageId = QString());
    // Closes the open conversation (Escape): the right pane shows its empty state again.
    Q_INVOKABLE void closeSelection();
public Q_SLOTS:
    // A conversation opened for a contact now has its chat: its view moves to the chat id.
    void chatIdResolved(const QString& contactId, const QString& chatId);

public:
    // Opens the pending selection, if any, and clears it.
    void checkPendingChatSelection();
    // A replaced layout may live on until it is deleted later; from now on it takes no
    // selection and publishes none, so the one that replaced it gets them.
    void retire();

    const std::optional<QString>& selectedKey() const { return selectedKey_; }
    QString selectedKeyText() const { return selectedKey_.value_or(QString()); }
    QString selectedNameText() const { return selectedName_.value_or(QString()); }
    const std::optional<QString>& selectedContactId() const { return selectedContactId_; }
    bool hasSelection() const;
    // The view of the selection ({"source", "model"}), or empty.
    QVariantMap current() const;
    // The conversation list of the left panel ({"source", "model"}).
    QVariantMap list() const;

    // Keys of the cached views, most recently chosen first.
    QStringList cachedKeys() const;
    std::optional<ChatViewConfig> cachedConfig(const QString& key) const;
    QObject* cachedView(const QString& key) const;

Q_SIGNALS:
    void changed();

private:
    struct Entry;
    Entry* find(const QString& key) const;
    void touch(const QString& key);
    void evict();
    void publishSelection();
    // shared: content handed to the conversation screen ("sharedText", "sharedFiles", …);
    // a view cached for the key is replaced, since a screen takes it only when it opens.
    void select(const QString& chatId, const QString& contactId, const QString& contactName, bool isGroup,
                bool isNoteToSelf, const QVariantMap& shared, const QString& messageId = QString());

    core::ProviderScope* scope_;
    std::optional<QString> selectedKey_;
    std::optional<QString> selectedName_;
    std::optional<QString> selectedContactId_;
    std::list<std::unique_ptr<Entry>> cache_;  // most recently chosen first
    std::unique_ptr<QObject> listOwner_;
    QVariantMap list_;
    core::Subscription<core::ValueElement<std::optional<QVariantMap>>> pending_;
};

}  // namespace velm::app
