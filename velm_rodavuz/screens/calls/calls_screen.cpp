/*
 * Builds the call history list from a live query of call event messages and lets the user search
 * it, filter it, clear it and call back. The query feeds setRecords, which parses messages into
 * records_; rebuild derives the rows from these, the known peers, the search text and the missed
 * filter, then emits changed. Names come later: rebuild starts lookups for unknown peers, and each
 * result leads to another rebuild. The background tasks hold the screen by QPointer and check it
 * after each wait, because it may be gone by then.
 */
#include "velm_rodavuz/screens/calls/calls_screen.h"
#include "core/json_number.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/calls/call_placement.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {

constexpr double kAvatarRadius = 24;

// A record with a status outside this list is dropped by rebuild before its peer is looked up.
const QStringList kListed{QStringLiteral("ended"),     QStringLiteral("missed"), QStringLiteral("declined"),
                          QStringLiteral("cancelled"), QStringLiteral("failed"), QStringLiteral("busy")};

// Tries the local database first and the profiles table second. Errors of either step are caught,
// so the caller gets "Unknown" and not an exception.
QCoro::Task<CallsScreen::PeerInfo> resolveThroughProgram(QString userId) {
    try {
        const std::optional<chat::User> local = chat::DatabaseService::instance().getUserById(userId);
        if (local) {
            const std::optional<QString> label =
                chat::user_display_name::resolveRenderableUserLabel(local->displayName, local->username, local->nickname);
            // A local user without a label fit to show is not enough, and the server is asked as
            // well.
            if (label) co_return CallsScreen::PeerInfo{*label, local->profilePictureUrl};
        }
    } catch (...) {
        // The server is asked instead.
    }
    try {
        auto query = supabase::SupabaseClient::instance()
                         .from(QStringLiteral("profiles"))
                         .select(QStringLiteral("display_name, username, avatar_url"));
        query.eq(QStringLiteral("id"), userId).limit(1).maybeSingle();
        const QJsonValue row = co_await query.execute();
        // When no profile matches, the value is not an object; toObject then gives an empty one
        // and the name ends up as "Unknown".
        const QJsonObject o = row.toObject();
        QString name;
        if (o.value(QLatin1String("display_name")).isString())
            name = o.value(QLatin1String("display_name")).toString().trimmed();
        else if (o.value(QLatin1String("username")).isString())
            name = o.value(QLatin1String("username")).toString().trimmed();
        if (name.isEmpty()) name = QStringLiteral("Unknown");
        std::optional<QString> avatar;
        if (o.value(QLatin1String("avatar_url")).isString()) avatar = o.value(QLatin1String("avatar_url")).toString();
        co_return CallsScreen::PeerInfo{name, avatar};
    } catch (...) {
        // Unknown for the life of the screen.
    }
    co_return CallsScreen::PeerInfo{QStringLiteral("Unknown"), std::nullopt};
}

// A call cancelled by its caller counts as missed for the callee, but not for the caller.
bool isMissedLook(const QString& status, bool outgoing) {
    return status == u"missed" || (status == u"cancelled" && !outgoing);
}

QString directionIcon(const QString& status, bool outgoing) {
    if (status == u"missed" || (!outgoing && (status == u"cancelled" || status == u"busy"))) return QStringLiteral("missed");
    return outgoing ? QStringLiteral("outgoing") : QStringLiteral("incoming");
}

QString statusText(const QString& status, bool outgoing, const std::optional<qint64>& duration) {
    if (status == u"ended") {
        const QString word = outgoing ? QStringLiteral("Outgoing") : QStringLiteral("Incoming");
        // A missing length or one below a second is left out, so an outgoing call with 0 seconds
        // reads just "Outgoing".
        if (duration && *duration >= 1) return word + QStringLiteral(" \u00b7 ") + CallsScreen::lengthText(*duration);
        return word;
    }
    if (status == u"missed") return outgoing ? QStringLiteral("No answer") : QStringLiteral("Missed");
    if (status == u"declined") return outgoing ? QStringLiteral("Declined") : QStringLiteral("You declined");
    if (status == u"cancelled") return outgoing ? QStringLiteral("Cancelled") : QStringLiteral("Missed");
    if (status == u"busy") return outgoing ? QStringLiteral("Busy") : QStringLiteral("Missed");
    return QStringLiteral("Failed");
}

}  // namespace

// Fills in only the services that were not given, so a caller can replace some and keep the
// program's own for the rest. The navigator, dialogs, snack bars, sheet maker and closed callback
// stay as they were passed.
CallsScreen::Services CallsScreen::programServices(Services s) {
    if (!s.currentUserId) s.currentUserId = chat::threadClientUserId;
    if (!s.watch) s.watch = [] { return chat::DatabaseService::instance().watchCallEventMessages(); };
    if (!s.clearHistory) s.clearHistory = [] { return chat::DatabaseService::instance().clearLocalCallHistory(); };
    if (!s.resolvePeer) s.resolvePeer = resolveThroughProgram;
    if (!s.directChatId) s.directChatId = call_placement::directChatId;
    return s;
}

CallsScreen::CallsScreen(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    if (services_.makeAvatarSheet) avatarSheet_ = services_.makeAvatarSheet(this);
    // Comes before the early returns below, so the close is told even when nobody is signed in or
    // the query cannot be made.
    followRoute();
    me_ = services_.currentUserId ? services_.currentUserId() : std::nullopt;
    if (!me_ || !services_.watch) return;
    try {
        query_ = services_.watch();
    } catch (...) {
        errorText_ = core::currentExceptionText();
        // Set on failure too, so that an error does not pass for a list still loading.
        loaded_ = true;
        return;
    }
    chat::LiveQueryBase* q = query_.get();
    connect(q, &chat::LiveQueryBase::changed, this, [this, q]() {
        // Ignores a signal from a query that is no longer the one held.
        if (query_.get() == q) setRecords(query_->value());
    });
    connect(q, &chat::LiveQueryBase::failed, this, [this](const QString& error) {
        errorText_ = error;
        loaded_ = true;
        Q_EMIT changed();
    });
    // Read once by hand after connecting, since a result that is already there may send no further
    // signal.
    setRecords(query_->value());
}

CallsScreen::~CallsScreen() {
    *alive_ = false;
    // Covers a screen that has no route to follow; if the route's end was already told, this does
    // nothing.
    tellClosed();
}

// The close is told when the route goes, not when this object is deleted after it: the
// program may end in between, and what closing stores would be lost.
void CallsScreen::followRoute() {
    if (!services_.navigator || services_.routeHandle <= 0) return;
    const int handle = services_.routeHandle;
    connect(services_.navigator.data(), &Navigator::changed, this, [this, handle]() {
        const auto& routes = services_.navigator->routes();
        // The navigator signals more than this page's end, so the handle is searched among all
        // routes. A page pushed on top leaves it in the list and does not count as a close.
        const bool present = std::any_of(routes.begin(), routes.end(), [handle](const Route& r) { return r.handle == handle; });
        if (!present) tellClosed();
    });
}

void CallsScreen::tellClosed() {
    if (closedTold_) return;
    // Set before the callback runs, so a close that comes back here from within it is not told
    // twice.
    closedTold_ = true;
    if (services_.closed) services_.closed();
}

// Replaces all records. A message is skipped when it has no content or lacks a string for caller,
// callee or status; unreadable JSON parses to an empty object and drops out by the same test.
void CallsScreen::setRecords(const std::vector<chat::Message>& records) {
    records_.clear();
    for (const chat::Message& m : records) {
        if (!m.content || m.content->isEmpty()) continue;
        const QJsonObject o = QJsonDocument::fromJson(m.content->toUtf8()).object();
        const QJsonValue caller = o.value(QLatin1String("caller_id"));
        const QJsonValue callee = o.value(QLatin1String("callee_id"));
        const QJsonValue status = o.value(QLatin1String("status"));
        if (!caller.isString() || !callee.isString() || !status.isString()) continue;
        Row row{m.id, caller.toString(), callee.toString(), status.toString(), m.createdAt, std::nullopt};
        const QJsonValue d = o.value(QLatin1String("duration_secs"));
        row.durationSecs = core::jsonInteger(d);
        records_.push_back(std::move(row));
    }
    loaded_ = true;
    rebuild();
}

// Makes all rows anew after a change of records, names, search or filter. The indexes given to
// callBack and openAvatarSheet therefore refer to the latest result.
void CallsScreen::rebuild() {
    std::vector<Row> listed;
    for (const Row& r : records_) {
        // Keeps calls the signed-in user took part in. It also ensures that me_ is set whenever
        // listed has an entry, which the later uses of *me_ here and in warmPeers rely on.
        if (!me_ || (r.callerId != *me_ && r.calleeId != *me_)) continue;
        if (!kListed.contains(r.status)) continue;
        listed.push_back(r);
    }
    // Given all listed calls, not just those matching the search: a name must be looked up before
    // it can match.
    warmPeers(listed);
    const QString needle = query_text_.trimmed().toLower();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(core::clock().nowMs());
    QVariantList out;
    std::optional<QDate> previousDay;
    for (const Row& r : listed) {
        const bool outgoing = r.callerId == *me_;
        if (missedOnly_ && !isMissedLook(r.status, outgoing)) continue;
        const QString peerId = outgoing ? r.calleeId : r.callerId;
        const auto peer = peers_.constFind(peerId);
        // During a search a peer without a known name is hidden, as there is nothing to compare;
        // it can appear once its lookup ends. Both sides are in lower case, so " AN " finds
        // "Anna".
        if (!needle.isEmpty() && (peer == peers_.constEnd() || !peer->name.toLower().contains(needle))) continue;
        const QDateTime local = r.createdAt.toQDateTime().toLocalTime();
        const QDate day = local.date();
        QVariantMap m;
        m["id"] = r.id;
        m["peerId"] = peerId;
        m["name"] = peer == peers_.constEnd() ? QStringLiteral("\u2026") : peer->name;
        m["avatarUrl"] = peer == peers_.constEnd() ? QString() : peer->avatarUrl.value_or(QString());
        // Empty while the name is unknown, so the avatar does not take its initial from the
        // ellipsis shown as the name.
        const QString shownName = peer == peers_.constEnd() ? QString() : peer->name;
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(peerId);
        m["avatar"] = QVariant::fromValue<QObject*>(peerId.isEmpty() ? nullptr : avatarFor(peerId, shownName));
        m["initial"] = shownName.isEmpty() ? QString() : colorful_avatar::initialFor(shownName);
        m["avatarBackground"] = colours.background;
        m["avatarForeground"] = colours.foreground;
        m["statusLine"] = statusText(r.status, outgoing, r.durationSecs);
        m["icon"] = directionIcon(r.status, outgoing);
        m["missed"] = isMissedLook(r.status, outgoing);
        m["time"] = local.toString(QStringLiteral("HH:mm"));
        // Only the first row of a run of equal days carries a header: rows of 3 May, 3 May and 2
        // May give a header, none, and a header. The records are not sorted here, so this relies
        // on the query's order.
        m["header"] = previousDay == day ? QString() : dayLabel(day, now);
        m["headerToday"] = day == now.toLocalTime().date();
        // Reached only by rows that passed the filters, so a day whose first call is hidden still
        // gets its header on the next one.
        previousDay = day;
        out << m;
    }
    rows_ = out;
    Q_EMIT changed();
}

void CallsScreen::warmPeers(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        const QString peerId = r.callerId == *me_ ? r.calleeId : r.callerId;
        // One lookup per peer: peers_ holds the finished ones and resolving_ those under way, so
        // twenty calls with one person start a single lookup.
        if (peerId.isEmpty() || peers_.contains(peerId) || resolving_.contains(peerId)) continue;
        // Marked before the start, because a rebuild caused by another lookup comes back through
        // here while this one is waiting.
        resolving_.insert(peerId);
        core::start(resolveOnce(QPointer<CallsScreen>(this), peerId), QStringLiteral("call history peer"));
    }
}

QCoro::Task<> CallsScreen::resolveOnce(QPointer<CallsScreen> self, QString userId) {
    if (!self || !self->services_.resolvePeer) co_return;
    auto resolving = self->services_.resolvePeer(userId);
    PeerInfo info;
    try {
        info = co_await std::move(resolving);
    } catch (...) {
        // A failure is stored like a result. Otherwise the rebuild below would find the peer
        // unknown and start the lookup again, without end.
        info = PeerInfo{QStringLiteral("Unknown"), std::nullopt};
    }
    if (!self) co_return;
    self->resolving_.remove(userId);
    // Must be in place before rebuild, which calls warmPeers: a peer found in neither collection
    // would be looked up once more.
    self->peers_.insert(userId, info);
    self->rebuild();
}

QString CallsScreen::emptyText() const {
    // Search text and missed filter can be on together; the sentence then speaks of the search.
    if (!query_text_.trimmed().isEmpty()) return QStringLiteral("No calls match \"") + query_text_ + QStringLiteral("\".");
    if (missedOnly_) return QStringLiteral("No missed calls.");
    return QStringLiteral("No calls yet.\nYour call history will appear here.");
}

void CallsScreen::setSearchMode(bool on) {
    searchMode_ = on;
    if (!on) query_text_.clear();
    rebuild();
}

void CallsScreen::setQuery(const QString& text) {
    query_text_ = text;
    rebuild();
}

void CallsScreen::toggleFilter() {
    if (!searchMode_) return;
    missedOnly_ = !missedOnly_;
    rebuild();
}

void CallsScreen::clearHistory() { core::start(runClear(QPointer<CallsScreen>(this)), QStringLiteral("clear call history")); }

QCoro::Task<> CallsScreen::runClear(QPointer<CallsScreen> self) {
    if (!self || !self->services_.dialogs) co_return;
    DialogRequest ask;
    ask.title = QStringLiteral("Clear call history?");
    ask.message = QStringLiteral("This removes every call from your history on this device. Inline call entries in your "
                                 "chats are also removed. This can't be undone.");
    ask.actions = QStringList{QStringLiteral("Cancel"), QStringLiteral("Clear")};
    ask.destructiveAction = QStringLiteral("Clear");
    auto asking = self->services_.dialogs->ask(std::move(ask));
    const std::optional<QString> answer = co_await std::move(asking);
    // A dialog closed without a choice gives an empty optional, which is unequal to "Clear", so
    // nothing is removed.
    if (!self || answer != QStringLiteral("Clear")) co_return;
    QPointer<SnackBarHost> snacks = self->services_.snackBars;
    try {
        // The rows are not emptied here; the list changes only when the live query reports new
        // records.
        const qint64 n = self->services_.clearHistory ? self->services_.clearHistory() : 0;
        if (snacks)
            snacks->show(n == 0 ? QStringLiteral("Call history already empty.")
                                : QStringLiteral("Cleared ") + QString::number(n) + QStringLiteral(" call ") +
                                      (n == 1 ? QStringLiteral("entry") : QStringLiteral("entries")) + u'.',
                         2000);
    } catch (...) {
        if (snacks) snacks->show(QStringLiteral("Failed to clear call history: ") + core::currentExceptionText());
    }
}

void CallsScreen::callBack(int index) {
    // An index taken before the last rebuild may lie past the end of the present rows.
    if (index < 0 || index >= rows_.size()) return;
    const QVariantMap row = rows_.at(index).toMap();
    const QString peerId = row.value("peerId").toString();
    if (peerId.isEmpty()) return;
    CallPlacementRequest request;
    request.navigator = services_.navigator;
    request.snackBars = services_.snackBars;
    request.peerId = peerId;
    // The name is read from peers_ and not from the row, where it may still be the ellipsis.
    const auto peer = peers_.constFind(peerId);
    request.peerName = peer == peers_.constEnd() ? QString() : peer->name;
    if (peer != peers_.constEnd()) request.avatarUrl = peer->avatarUrl;
    auto directChat = services_.directChatId;
    // Captures the function and the id but not this, because the lookup may still run after the
    // screen has closed.
    if (directChat) request.resolveConversation = [directChat, peerId]() { return directChat(peerId); };
    // The answer is not needed: place tells its own refusals by snack bar.
    call_placement::place(std::move(request));
}

void CallsScreen::openAvatarSheet(int index) {
    if (!avatarSheet_.sheet || index < 0 || index >= rows_.size()) return;
    const QVariantMap row = rows_.at(index).toMap();
    const QString peerId = row.value("peerId").toString();
    if (peerId.isEmpty()) return;
    const auto peer = peers_.constFind(peerId);
    const QString name = peer == peers_.constEnd() ? QString() : peer->name;
    core::start(runAvatarSheet(QPointer<CallsScreen>(this), peerId, name), QStringLiteral("call history avatar sheet"));
}

// The sheet opens on a conversation, so the direct chat is found or made first and the sheet is
// shown only after that wait.
QCoro::Task<> CallsScreen::runAvatarSheet(QPointer<CallsScreen> self, QString peerId, QString name) {
    if (!self || !self->services_.directChatId) co_return;
    auto resolving = self->services_.directChatId(peerId);
    QString chatId;
    try {
        chatId = co_await std::move(resolving);
    } catch (...) {
        // No chat, no sheet: the tap ends quietly.
        co_return;
    }
    // The sheet is checked again because it may have gone during the wait; an empty chat id opens
    // nothing.
    if (!self || !self->avatarSheet_.sheet || chatId.isEmpty()) co_return;
    ChatAvatarActionsSheet::Opening opening;
    opening.conversationId = chatId;
    opening.displayName = name;
    opening.contactId = peerId;
    opening.username = name;
    self->avatarSheet_.sheet->show(std::move(opening));
}

QObject* CallsScreen::avatarActionsObject() const { return avatarSheet_.sheet; }

UserAvatarState* CallsScreen::avatarFor(const QString& userId, const QString& name) {
    // One avatar state per user, owned by this map. Later rebuilds configure the same object
    // again, so the raw pointers in rows handed out earlier stay valid while the screen lives.
    std::unique_ptr<UserAvatarState>& avatar = avatars_[userId];
    if (!avatar) avatar = std::make_unique<UserAvatarState>();
    avatar->configure(userId, name, kAvatarRadius, std::nullopt);
    return avatar.get();
}

QString CallsScreen::dayLabel(const QDate& day, const QDateTime& now) {
    static const char* const kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate today = now.toLocalTime().date();
    if (day == today) return QStringLiteral("Today");
    if (day == today.addDays(-1)) return QStringLiteral("Yesterday");
    // If today is Wednesday 10 June, 4 June is six days back and reads "Thursday", while 3 June is
    // seven days back and reads "3 Jun", since its weekday would be the same as today's. A day in
    // the future fails the second test and gets a date. Qt counts weekdays from 1 for Monday,
    // hence the minus one.
    if (day.daysTo(today) < 7 && day.daysTo(today) > 0) return QString::fromLatin1(kWeekdays[day.dayOfWeek() - 1]);
    const QString base = QString::number(day.day()) + u' ' + QString::fromLatin1(kMonths[day.month() - 1]);
    // The year is added only when it differs from the present one, as in "3 Jun 2020".
    if (day.year() == today.year()) return base;
    return base + u' ' + QString::number(day.year());
}

QString CallsScreen::lengthText(qint64 seconds) { return chat::call_record_text::formatDuration(seconds); }

}  // namespace velm::app
