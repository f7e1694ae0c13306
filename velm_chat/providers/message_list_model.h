#pragma once

#include "velm_chat/providers/database_provider.h"

#include <QAbstractListModel>
#include <QHash>
#include <QByteArray>

namespace velm::chat {

// A message list for a view, newest first. A new list is applied as the smallest change the
// view can follow: rows added at the head or the tail are inserted, rows whose content
// changed in place are reported changed, anything else resets the model.
class MessageListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ConversationIdRole,
        SenderIdRole,
        TypeRole,
        ContentRole,
        StatusRole,
        CreatedAtRole,
        SequenceNumberRole,
        MediaPathRole,
        IsStarredRole,
        IsEditedRole,
    };

    explicit MessageListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const MessageList& messages() const { return messages_; }
    void setMessages(MessageList messages);

private:
    MessageList messages_ = core::emptySharedList<Message>();
};

}  // namespace velm::chat
