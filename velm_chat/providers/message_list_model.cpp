/*
 * Serves a shared message list to Qt views and turns each replacement into model signals.
 * setMessages compares ids and tries growth at the head, growth at the tail and unchanged ids, in
 * that order, before falling back to a reset. Inserts and resets swap messages_ between their
 * begin and end calls, as Qt requires, so views never see a row count that disagrees with the
 * signals.
 */
#include "velm_chat/providers/message_list_model.h"

#include <algorithm>

namespace velm::chat {

namespace {
// Checks no end for b: the caller must ensure at least as many elements follow it as lie between a
// and aEnd, which the count tests in setMessages do.
bool sameIds(std::vector<Message>::const_iterator a, std::vector<Message>::const_iterator aEnd,
             std::vector<Message>::const_iterator b) {
    return std::equal(a, aEnd, b, [](const Message& x, const Message& y) { return x.id == y.id; });
}
}  // namespace

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int MessageListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(messages_->size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Message& m = (*messages_)[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case ContentRole:
        return m.content ? QVariant(*m.content) : QVariant();
    case IdRole:
        return m.id;
    case ConversationIdRole:
        return m.conversationId;
    case SenderIdRole:
        return m.senderId;
    case TypeRole:
        return m.type;
    case StatusRole:
        return m.status;
    case CreatedAtRole:
        return m.createdAt.toQDateTime();
    case SequenceNumberRole:
        return m.sequenceNumber;
    case MediaPathRole:
        return m.mediaPath ? QVariant(*m.mediaPath) : QVariant();
    case IsStarredRole:
        return m.isStarred;
    case IsEditedRole:
        return m.isEdited;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
    return {{IdRole, "messageId"},         {ConversationIdRole, "conversationId"},
            {SenderIdRole, "senderId"},    {TypeRole, "type"},
            {ContentRole, "content"},      {StatusRole, "status"},
            {CreatedAtRole, "createdAt"},  {SequenceNumberRole, "sequenceNumber"},
            {MediaPathRole, "mediaPath"},  {IsStarredRole, "isStarred"},
            {IsEditedRole, "isEdited"},    {Qt::DisplayRole, "display"}};
}

void MessageListModel::setMessages(MessageList messages) {
    // Keeps messages_ non-null, which rowCount and data rely on when they dereference it.
    if (!messages) messages = core::emptySharedList<Message>();
    if (messages == messages_) return;
    // Both references point into lists whose owners are moved below, so counts and comparisons are
    // finished before messages_ is replaced.
    const auto& old = *messages_;
    const auto& next = *messages;
    const int oldCount = int(old.size());
    const int newCount = int(next.size());

    // With old ids c, b, a and new ids e, d, c, b, a, the last three match and rows 0 to 1 are
    // inserted. An empty old list is left to the next branch, which inserts everything from row 0.
    if (newCount > oldCount && oldCount > 0 && sameIds(old.begin(), old.end(), next.end() - oldCount)) {
        // Newer rows at the head.
        beginInsertRows(QModelIndex(), 0, newCount - oldCount - 1);
        messages_ = std::move(messages);
        endInsertRows();
        return;
    }
    if (newCount > oldCount && sameIds(old.begin(), old.end(), next.begin())) {
        // An older page at the tail.
        beginInsertRows(QModelIndex(), oldCount, newCount - 1);
        messages_ = std::move(messages);
        endInsertRows();
        return;
    }
    if (newCount == oldCount && sameIds(old.begin(), old.end(), next.begin())) {
        // One range covers all differences: if rows 2 and 5 changed, 2 to 5 is reported, including
        // the equal rows between them.
        int first = -1;
        int last = -1;
        for (int i = 0; i < newCount; ++i) {
            if (old[size_t(i)] == next[size_t(i)]) continue;
            if (first < 0) first = i;
            last = i;
        }
        messages_ = std::move(messages);
        // Emitted after the swap, so views that read back get the new rows. If no row differs,
        // first is still -1 and nothing is emitted.
        if (first >= 0) Q_EMIT dataChanged(index(first), index(last));
        return;
    }
    // Reached when rows were removed, reordered or replaced, or when the list grew at both ends at
    // once.
    beginResetModel();
    messages_ = std::move(messages);
    endResetModel();
}

}  // namespace velm::chat
