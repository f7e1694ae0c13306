#pragma once

#include "core/date_time.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/screens/contacts/friend_request_decline.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QHash>
#include <QSet>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <map>
#include <memory>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class MissedCallBadge;
class UserAvatarState;

class SnackBarHost;

// What the contacts screen does outside itself; the defaults are the friendship service.
struct ContactsActions {
    std::function<QCoro::Task<QString>(QString userId)> accept;
    // The decline sheet; it asks about "this person", as the screen passes no name.
    std::function<QCoro::Task<bool>(QString userId)> decline;
    std::function<QCoro::Task<>(QString userId)> cancel;
    std::function<QCoro::Task<>(QString conversationId)> joinGroup;
    std::function<QCoro::Task<>(QString conversationId)> declineGroup;
    std::function<QCoro::Task<>()> refresh;
    // The profile of a shown person ({"username", "display_name", "nickname", ...}); none
    // when unknown. Without it rows show only what setProfile gave.
    std::function<QCoro::Task<std::optional<QVariantMap>>(QString userId)> resolveProfile;
    std::function<std::optional<QString>()> signedInUserId;
    // "Add contact": the new-chat screen.
    std::function<void()> addContact;
    // A contact's conversation, or the notes chat.
    std::function<void(const ChatToOpen& chat)> openChat;
    // "Remove contact?" for the shown name; whether the user chose "Remove".
    std::function<QCoro::Task<bool>(QString shownName)> confirmRemoval;
    std::function<QCoro::Task<>(QString userId)> unfriend;
    // "Forward contact": where the forward sheet looks (the session's by default) and the
    // send of one text to a conversation.
    ForwardSheetServices forwardServices;
    // The calls button: the call history, which marks missed calls seen when it closes.
    std::function<void()> openCallHistory;
    // The missed-call badge the calls button shows; this thread's when none.
    QPointer<MissedCallBadge> missedCalls;
    std::function<QCoro::Task<bool>(QString content, QString conversationId)> sendText;
    // `declining`: what the decline sheet's answers do (the friendship service and the block).
    static ContactsActions live(class DialogService& dialogs, SnackBarHost& snacks,
                                DeclineActions declining = DeclineActions::live());
};

// "<n>s ago" ... "<n>y ago" from the time to now; "" without a time.
QString relativeAgo(const std::optional<core::DateTime>& time, const core::DateTime& now);

// The contacts screen: incoming and sent requests, group invitations and contacts, all
// from the friendship cache, with one busy flag over every request action.
class ContactsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    // The search bar stands in the app bar's place, and the notes entry is hidden.
    Q_PROPERTY(bool searchMode READ searchMode NOTIFY changed)
    // A pull on the list: the friendship cache read again from the server.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QVariantList incoming READ incoming NOTIFY changed)
    Q_PROPERTY(QVariantList outgoing READ outgoing NOTIFY changed)
    Q_PROPERTY(QVariantList groupInvites READ groupInvites NOTIFY changed)
    Q_PROPERTY(QVariantList contacts READ contacts NOTIFY changed)
    Q_PROPERTY(QString contactsHeader READ contactsHeader NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    // Moves every second, so bound relative times ("35s ago") are drawn anew.
    Q_PROPERTY(int clockTick READ clockTick NOTIFY clockTicked)
    // The forward sheet of "Forward contact".
    Q_PROPERTY(QObject* forwardSheet READ forwardSheetObject CONSTANT)
    // The calls button's dot and tooltip.
    Q_PROPERTY(bool missedCalls READ missedCalls NOTIFY missedCallsChanged)
    Q_PROPERTY(QString callsTooltip READ callsTooltip NOTIFY missedCallsChanged)
    // The user the screen was opened at, until the view has scrolled to their row; then
    // that row is tinted for a while.
    Q_PROPERTY(QString focusUserId READ focusUserId NOTIFY highlightChanged)
    Q_PROPERTY(QString highlightedId READ highlightedId NOTIFY highlightChanged)

public:
    static constexpr qint64 kClockTickMs = 1000;
    static constexpr int kFocusAttempts = 8;
    static constexpr qint64 kFocusRetryMs = 200;
    static constexpr qint64 kHighlightMs = 2500;

    // profiles: user id -> {"username", "display_name", "nickname"} as far as known.
    ContactsViewModel(ContactsActions actions, SnackBarHost& snacks, QObject* parent = nullptr);
    ~ContactsViewModel() override;

    bool busy() const { return busy_; }
    QString query() const { return query_; }
    void setQuery(const QString& text);
    bool searchMode() const { return searchMode_; }
    Q_INVOKABLE void enterSearchMode();
    // Leaves search mode with the query cleared.
    Q_INVOKABLE void exitSearchMode();
    bool refreshing() const { return refreshing_; }
    Q_INVOKABLE void refresh();
    void setProfile(const QString& userId, const QVariantMap& profile);

    QVariantList incoming() const;
    QVariantList outgoing() const;
    QVariantList groupInvites() const;
    QVariantList contacts() const;
    QString contactsHeader() const;
    QString emptyText() const;
    int clockTick() const { return clockTick_; }
    // The relative time of a row's "timeMs" (milliseconds since the epoch; 0: none) as of now.
    Q_INVOKABLE QString ago(qint64 epochMs) const;

    Q_INVOKABLE void accept(const QString& userId);
    Q_INVOKABLE void decline(const QString& userId);
    Q_INVOKABLE void cancelOutgoing(const QString& userId);
    Q_INVOKABLE void joinGroup(const QString& conversationId);
    Q_INVOKABLE void declineGroup(const QString& conversationId);
    // The tap on a contact: its conversation, once its name is known.
    Q_INVOKABLE void openContact(const QString& userId);
    // The "My notes" entry.
    Q_INVOKABLE void openNoteToSelf();
    Q_INVOKABLE void addContact();
    bool missedCalls() const;
    QString callsTooltip() const;
    Q_INVOKABLE void openCallHistory();
    // The contact row's "Remove contact" (and its long press).
    Q_INVOKABLE void removeContact(const QString& userId);
    // The contact row's "Forward contact": the user shared as a text to the chats picked.
    Q_INVOKABLE void forwardContact(const QString& userId);
    ForwardSheet& forwardSheet() { return *forwardSheet_; }
    // Scrolls to the user's row (an incoming request or a contact) and tints it: the view is
    // asked up to 8 times, 200 ms apart, until it finds the row.
    void focusOn(const QString& userId);
    QString focusUserId() const { return focusUserId_; }
    QString highlightedId() const { return highlightedId_; }
    // The view scrolled the focused user's row into view.
    Q_INVOKABLE void focusedRowShown();
    QCoro::Task<> openContactChat(QString userId);
    QCoro::Task<> confirmUnfriend(QString userId);

    QCoro::Task<> runAction(std::function<QCoro::Task<>()> action, QString failurePrefix);

Q_SIGNALS:
    void changed();
    void clockTicked();
    void missedCallsChanged();
    void highlightChanged();
    // The view scrolls to the user's row when it has one and then calls focusedRowShown().
    void focusRequested(const QString& userId);

private:
    QObject* forwardSheetObject() const;
    static QCoro::Task<> shareContact(QPointer<ContactsViewModel> self, QString userId);
    static QCoro::Task<> runRefresh(QPointer<ContactsViewModel> self, ScreenScope::Guard guard,
                                    std::function<QCoro::Task<>()> refresh);
    static QCoro::Task<> lookForFocusedRow(QPointer<ContactsViewModel> self, ScreenScope::Guard guard, QString id);
    QString shownName(const QString& userId) const;
    QString sortKey(const QString& userId) const;
    bool matches(const QString& userId) const;
    QVariantMap personRow(const QString& userId, const std::optional<core::DateTime>& time) const;
    QStringList byRequestedAtDesc(QSet<QString> ids) const;
    // Starts a profile look-up for every shown person not yet known or asked for.
    void resolveShownProfiles();
    QCoro::Task<> resolveProfile(QString userId);

    ContactsActions actions_;
    SnackBarHost& snacks_;
    QPointer<MissedCallBadge> missedCalls_;
    ForwardSheet* forwardSheet_;
    ScreenScope scope_;
    bool busy_ = false;
    int clockTick_ = 0;
    QString query_;
    QHash<QString, QVariantMap> profiles_;
    QSet<QString> asked_;
    bool searchMode_ = false;
    bool refreshing_ = false;
    QString focusUserId_;
    QString highlightedId_;
    core::TimerHandle highlightEnd_;
    // Each shown person's picture state, kept while the screen lives.
    mutable std::map<QString, std::unique_ptr<UserAvatarState>> avatars_;
};

}  // namespace velm::app
