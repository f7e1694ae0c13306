#pragma once

#include "velm_chat/database/tables/chats_table.h"
#include "velm_rodavuz/screens/conversations/conversation_row.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class SnackBarHost;
class ForwardContactPicker;

namespace forward_pick_list {
class LiveChats;
class PeopleSearch;
class RowViews;
}

// What the sheet hands its caller: where to, the caption (trimmed, none when empty) and the
// view-once choice (false unless the toggle was offered).
struct ForwardRequest {
    QStringList targets;
    std::optional<QString> caption;
    bool viewOnce = false;
};

// The conversations picked, in the order picked, then the direct chats of the people picked;
// a conversation reached twice (picked and through its person) is kept at its first place.
QStringList forwardTargets(const QStringList& picked, const QStringList& personChats);

struct ForwardSheetServices {
    // The account's conversations with the label each row shows.
    std::function<std::vector<std::pair<chat::Chat, QString>>()> conversations;
    // Calls changed after the stored conversations or their people change, for as long as
    // the answer is held; none: the conversations are read once.
    std::function<std::shared_ptr<void>(std::function<void()> changed)> watchConversations;
    std::function<std::optional<QString>()> currentUserId;
    // Profiles {"id", "username", "display_name"} whose whole username is the text.
    std::function<QCoro::Task<QList<QJsonObject>>(QString)> findPeople;
    // The lower-cased texts a conversation is found by (names, username, nickname); absent:
    // its label.
    std::function<QStringList(const chat::Chat&)> searchTexts;
    // Stores a person picked from the server as a contact.
    std::function<void(QJsonObject)> storePerson;
    // Stores the person and answers the id of the direct chat with them.
    std::function<QCoro::Task<QString>(QJsonObject)> directChatWith;
    // The pictures of the people found (friends only), not awaited.
    std::function<void(QStringList userIds)> syncAvatars;
    // Where the rows follow their peers' user rows (loading, then the row or a failure);
    // none: this device's row, read at once.
    core::ProviderScope* scope = nullptr;
    // Tests: the peer's row as the rows see it, instead of the scope's.
    std::function<ObservedUser(const QString& userId)> peer;
};
// The session's conversations and users, the backend's profiles.
ForwardSheetServices withDefaultForwardServices(ForwardSheetServices services);
// The conversations to pick from: the newest message first, the notes chat (own id) on top.
std::vector<std::pair<chat::Chat, QString>> pickableConversations(const ForwardSheetServices& services);

// The forward target picker: the account's conversations (the notes chat first, four while
// nothing is searched), people found on the server by their exact username, the picks as
// chips, a caption and, when asked, a view-once choice; "See all conversations" opens the
// full picker, whose answer becomes the selection.
class ForwardSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QVariantList conversations READ conversationRows NOTIFY changed)
    Q_PROPERTY(QVariantList people READ peopleRows NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chipRows NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool showViewOnceToggle READ showViewOnceToggle NOTIFY changed)
    Q_PROPERTY(bool viewOnce READ viewOnce NOTIFY changed)
    Q_PROPERTY(bool forwarding READ forwarding NOTIFY changed)
    Q_PROPERTY(int targetCount READ targetCount NOTIFY changed)
    Q_PROPERTY(QObject* picker READ pickerObject CONSTANT)
    // "Error loading conversations: " + the error when the chats could not be read, else empty.
    Q_PROPERTY(QString listError READ listError NOTIFY changed)

public:
    static constexpr int kShortList = 4;
    using OnForward = std::function<void(ForwardRequest)>;

    ForwardSheet(ForwardSheetServices services, SnackBarHost& snacks, QObject* parent = nullptr);
    ~ForwardSheet() override;

    // Opens afresh; a dismissed sheet never calls back.
    void show(bool showViewOnceToggle, OnForward onForward);
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE void setQuery(const QString& text);
    Q_INVOKABLE void toggleConversation(const QString& chatId);
    Q_INVOKABLE void pickPerson(int resultIndex);
    Q_INVOKABLE void removePerson(const QString& userId);
    Q_INVOKABLE void toggleViewOnce() { viewOnce_ = !viewOnce_; Q_EMIT changed(); }
    Q_INVOKABLE void openFullPicker();
    Q_INVOKABLE void forward(const QString& caption);

    bool isOpen() const { return open_; }
    QVariantList conversationRows() const;
    QVariantList peopleRows() const;
    QVariantList chipRows() const;
    QString query() const { return query_; }
    bool searching() const;
    bool showViewOnceToggle() const { return showViewOnceToggle_; }
    bool viewOnce() const { return viewOnce_; }
    bool forwarding() const { return forwarding_; }
    int targetCount() const { return int(selected_.size() + picked_.size()); }
    QString listError() const;
    const QStringList& selectedIds() const { return selected_; }
    ForwardContactPicker& picker() { return *picker_; }
    QObject* pickerObject();

Q_SIGNALS:
    void changed();
    // Closed by the user (or by its owner) without a forward.
    void dismissed();

private:
    void close();
    static QCoro::Task<> forwardSteps(QPointer<ForwardSheet> self, QString caption, int opening);

    ForwardSheetServices services_;
    SnackBarHost& snacks_;
    OnForward onForward_;
    bool open_ = false;
    int opening_ = 0;
    forward_pick_list::PeopleSearch* search_;
    forward_pick_list::RowViews* views_;
    ForwardContactPicker* picker_;
    std::unique_ptr<forward_pick_list::LiveChats> chats_;
    QStringList selected_;
    QList<QJsonObject> picked_;
    QString query_;
    bool showViewOnceToggle_ = false;
    bool viewOnce_ = false;
    bool forwarding_ = false;
};

}  // namespace velm::app
