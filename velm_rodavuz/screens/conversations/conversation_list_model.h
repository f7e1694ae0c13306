#pragma once

#include "core/chunked_list.h"
#include "velm_rodavuz/screens/conversations/conversation_row.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velm::app {

class GroupAvatarState;
class RetentionBadge;
class UserAvatarState;

// A row as the list model keeps it: its chat, its shown flag and its badge's chat, and its
// tile once built (when the view first reads the row). A row not built holds no more, so a
// long list costs little before the view reads it.
struct ListedRow {
    QString chatId;
    QString retentionChatId;
    bool shown = true;
    std::shared_ptr<const ChatListTileData> tile;

    static ListedRow unbuilt(const QString& chatId, bool shown) { return {chatId, chatId, shown, nullptr}; }
    static ListedRow of(ChatListTileData tile);
    bool built() const { return tile != nullptr; }
    ConversationRowKind kind() const { return tile ? tile->kind : ConversationRowKind::direct; }
    // Tiles compare by what they hold.
    bool operator==(const ListedRow& other) const;
};

// The rows of the conversation list for the view. A new list of rows is applied as the
// smallest change the view can follow: rows that left are removed, rows that moved are
// moved (a chat with a new message rises to the top), new rows are inserted and rows whose
// content changed are reported changed; the view keeps its place.
class ConversationListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ChatIdRole = Qt::UserRole + 1,
        KindRole,
        ShownRole,
        TitleRole,
        PreviewRole,
        TimeTextRole,
        UnreadCountRole,
        UnreadBadgeRole,
        UsernameRole,
        AvatarKeyRole,
        AvatarInitialRole,
        AvatarBackgroundRole,
        AvatarForegroundRole,
        LastMessageStatusRole,
        StatusDotRole,
        SelectedRole,
        BlockedRole,
        MutedRole,
        UnreadMentionRole,
        IsGroupRole,
        GroupAvatarUrlRole,
        NameLoadingRole,
        DraftRole,
        IsNoteToSelfRole,
        RetentionChatIdRole,
        SenderPrefixRole,
        SenderPrefixLoadingRole,
        ViewOnceRole,
        InteractiveRole,
        GroupAvatarRole,
        UserAvatarRole,
        RetentionBadgeRole,
    };

    explicit ConversationListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The rows in chunks: a row placed, moved or taken out moves no other row.
    using Rows = core::ChunkedList<ListedRow>;

    // The rows as they stand.
    const Rows& rows() const { return rows_; }
    // The tile of the row at `at`, built first if the view has not read it yet (a row that
    // cannot be built reads as its chat id, shown flag and badge's chat alone).
    const ChatListTileData& row(int at) const;
    // Builds a row kept unbuilt, from its place and chat id (none: it stays as it is).
    using RowBuilder = std::function<std::optional<ChatListTileData>(int at, const QString& chatId)>;
    void setRowBuilder(RowBuilder builder) { rowBuilder_ = std::move(builder); }
    // The row of a chat id, or -1; looked for first at `near` and the row before it.
    int indexOf(const QString& chatId, int near = -1) const;
    void setRows(std::vector<ListedRow> rows);
    // One chat's row put at a place of the list as it stands (counted with the row still at
    // its old place): moved there if listed, inserted if not, told changed if it reads
    // otherwise. `near`: where the row is looked for first; kNotListed: a row the caller
    // knows is new, looked for nowhere.
    static constexpr int kNotListed = -2;
    void placeRow(ChatListTileData row, int to, int near = -1);
    // The built rows whose tiles `which` names go back to unbuilt, told changed: the view
    // builds again those it draws.
    void unbuildRows(const std::function<bool(const ChatListTileData&)>& which);
    // One chat's row taken out, if listed.
    void removeChat(const QString& chatId, int near = -1);
    // Rows compared or copied while changes were applied: a change of one chat costs one.
    qint64 rowsTouched() const { return rowsTouched_; }
    // Only the rows' shown flags change (a keystroke of the search), one per row in order;
    // told by shownChanged, once.
    void setShown(const std::vector<char>& shown);
    // The avatar state of a group row, or null. A row's avatar state is made when it is first
    // asked for (the view asks for the rows it draws), so rows never drawn load no picture.
    GroupAvatarState* groupAvatar(const QString& chatId) const;
    // The avatar state of a person's row (a direct chat), or null.
    UserAvatarState* userAvatar(const QString& chatId) const;
    // The row avatar states made so far.
    qsizetype avatarStatesMade() const { return qsizetype(groupAvatars_.size() + userAvatars_.size()); }
    // User id -> the stamp of the last forced refresh of the picture: a person's row avatar
    // reloads when its stamp changes.
    void setAvatarRefreshStamps(QMap<QString, QString> stamps);
    // Makes the auto-delete badge that follows a chat id; without it the rows have none.
    // Like the avatars, a row's badge is made when the view first asks for it.
    void setRetentionBadgeMaker(std::function<RetentionBadge*(const QString& chatId)> maker) {
        retentionBadgeMaker_ = std::move(maker);
    }
    // The badge of a row (by its chat id), or null.
    RetentionBadge* retentionBadge(const QString& chatId) const;

Q_SIGNALS:
    void shownChanged();

public:
    template <typename State>
    using AvatarStates = std::map<QString, std::unique_ptr<State, void (*)(State*)>>;

private:
    // The row avatars made so far, configured with their rows again; those of rows that
    // left go.
    template <typename AllRows>
    void syncAvatars(const AllRows& rows);
    GroupAvatarState* groupAvatarOf(const ChatListTileData& row) const;
    UserAvatarState* userAvatarOf(const ChatListTileData& row) const;
    void configureUserAvatar(UserAvatarState& state, const ChatListTileData& row) const;
    RetentionBadge* retentionBadgeOf(const QString& retentionChatId) const;

    // The avatar state made for the row, if any, configured with it again (or dropped when
    // the row no longer wants one).
    void syncAvatarOf(const ChatListTileData& row) const;

    // Built rows are put in while the view reads: the rows stay what they were to it.
    mutable Rows rows_;
    // What row() answers for a row that could not be built.
    mutable ChatListTileData unbuiltTile_;
    RowBuilder rowBuilder_;
    qint64 rowsTouched_ = 0;
    QMap<QString, QString> refreshStamps_;
    mutable AvatarStates<GroupAvatarState> groupAvatars_;
    mutable AvatarStates<UserAvatarState> userAvatars_;
    std::function<RetentionBadge*(const QString& chatId)> retentionBadgeMaker_;
    // By the chat id the badge follows (`retentionChatId`).
    mutable AvatarStates<RetentionBadge> retentionBadges_;
};

// "99+" from 100 unread messages, the number below that, "" for none.
QString unreadBadgeText(qint64 unreadCount);
// "delivered" or "read" after the user's own last message without a draft; "" otherwise.
QString statusDotFor(const ChatListTileData& row);

}  // namespace velm::app
