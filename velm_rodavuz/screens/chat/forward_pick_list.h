#pragma once

#include "velm_rodavuz/screens/chat/forward_sheet.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

// What the forward sheet and the full forward picker share: the rows of conversations to
// tick, the people found on the server, and the turning of picked people into chats.
namespace velm::app {
class GroupAvatarState;
class UserAvatarState;
}

namespace velm::app::forward_pick_list {

// A profile row's shown name: its display name, else its username, neither when it looks
// like an id; empty when nothing is usable (the view draws a placeholder bar).
QString personLabel(const QJsonObject& row);
QString fieldOf(const QJsonObject& row, const char* key);
// The name a person found on the server is stored under: a renderable display name or
// username, else the username.
QString storedName(const QJsonObject& row);

// Whether the row of this conversation shows for the lower-cased query (empty: always):
// the notes chat by "my notes" / "note to self" (only where notesRow), a group by its name
// or "Group Chat", a person by display name, username or nickname.
bool matches(const ForwardSheetServices& services, const chat::Chat& chat, const QString& label, const QString& query,
             bool notesRow);

class RowViews;
// One row for the view: id, title, preview subtitle, selected, group and notes flags, and
// "state": "ready", "loading" (a direct chat whose peer is still read: "Loading...") or
// "unknown" (its peer could not be read: "Unknown User" with the group-style disc), with
// the disc's "avatar" and its "initial", "background" and "foreground".
QVariantMap conversationRow(RowViews& views, const chat::Chat& chat, const QString& label, bool selected, bool notes);
// The forward sheet's and picker's row: conversationRow, a person's titled by the person's
// current name (nickname, display name, username) and "placeholder" while none is usable.
QVariantMap pickListRow(RowViews& views, const chat::Chat& chat, const QString& label, bool selected, bool notes);
// The label of a conversation as the pick lists read it: "my notes" for the notes chat, a
// group's name or "Group Chat", a person's name (empty when none is usable).
QString conversationLabel(const chat::Chat& chat, const std::optional<chat::User>& peer, bool notes);
// A person found on the server: index, name, username and the person's disc.
QVariantMap personRow(RowViews& views, const QJsonObject& person, int index);

// The peers' user rows and the discs the rows show. Through the providers the rows follow a
// peer's row as it loads; without them this device's row is read at once.
class RowViews final : public QObject {
    Q_OBJECT

public:
    RowViews(const ForwardSheetServices& services, QObject* parent = nullptr);
    ~RowViews() override;

    ObservedUser peer(const QString& userId);
    UserAvatarState* userAvatar(const QString& userId, const QString& username);
    GroupAvatarState* groupAvatar(const QString& chatId, const QString& name, const std::optional<QString>& avatarUrl);

Q_SIGNALS:
    void changed();

private:
    struct Peers;
    const ForwardSheetServices& services_;
    std::unique_ptr<Peers> peers_;
    std::map<QString, std::unique_ptr<UserAvatarState>> users_;
    std::map<QString, std::unique_ptr<GroupAvatarState>> groups_;
};

class PeopleSearch;
// The people found for the query, none while it is empty or a search runs.
QVariantList peopleRows(RowViews& views, const PeopleSearch& search, const QString& query);
// The chips of what is picked: the ticked conversations in list order, then the people.
// Each has "key", "label", "person", "placeholder" (no usable name yet: a bar), a group's
// "avatar" and, for the notes chat when notesId names it (the sheet's chips), "notes" with
// the label "my notes".
QVariantList chipRows(RowViews& views, const std::vector<std::pair<chat::Chat, QString>>& chats,
                      const QStringList& selected, const QList<QJsonObject>& picked,
                      const std::optional<QString>& notesId);
// The conversations to pick from, newest message first; a failed read gives none and its error.
struct PickableChats {
    std::vector<std::pair<chat::Chat, QString>> chats;
    std::optional<QString> error;
};
PickableChats readChats(const ForwardSheetServices& services, bool notesFirst);
// The selection without the ids no longer among the chats (a chat deleted meanwhile).
QStringList keptSelection(const QStringList& selected, const std::vector<std::pair<chat::Chat, QString>>& chats);

// The conversations of an open pick list: read when it opens, and again each time the
// stored chats change until it closes.
class LiveChats {
public:
    LiveChats(const ForwardSheetServices& services, bool notesFirst) : services_(services), notesFirst_(notesFirst) {}

    // Reads them and follows them; `changed` runs after each later read.
    void open(std::function<void()> changed);
    void close() { watch_.reset(); }
    void read();
    const std::vector<std::pair<chat::Chat, QString>>& chats() const { return read_.chats; }
    // "Error loading conversations: " + the error of the last read, else empty.
    QString errorText() const;

private:
    const ForwardSheetServices& services_;
    bool notesFirst_;
    PickableChats read_;
    std::shared_ptr<void> watch_;
};

// Whether a person with this id is among the people.
bool hasPerson(const QList<QJsonObject>& people, const QString& userId);
// The people with this id removed; the person added unless one with its id is there.
bool addPerson(QList<QJsonObject>& people, const QJsonObject& person);
void removePerson(QList<QJsonObject>& people, const QString& userId);

// The direct chat of each person in order (stored as a contact first); throws what fails.
QCoro::Task<QStringList> chatsOfPeople(ForwardSheetServices services, QList<QJsonObject> people);

// The server search of usernames: from 2 characters, started at once on every change; only
// the newest search's answer is shown, a failure shows nothing.
class PeopleSearch final : public QObject {
    Q_OBJECT

public:
    explicit PeopleSearch(const ForwardSheetServices& services, QObject* parent = nullptr);

    void setText(const QString& typed);
    void clear();
    const QList<QJsonObject>& results() const { return results_; }
    bool searching() const { return searching_; }

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> run(QPointer<PeopleSearch> self, QString typed, int generation);

    const ForwardSheetServices& services_;
    QList<QJsonObject> results_;
    bool searching_ = false;
    int generation_ = 0;
};

}  // namespace velm::app::forward_pick_list
