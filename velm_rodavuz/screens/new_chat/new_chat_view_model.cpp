/*
 * Finds users by exact username and, for the row the user picks, opens a chat, sends a friend
 * request, or offers to cancel or answer a pending one, as the relationship asks. Search results
 * become rows each time QML reads them, and activate starts one coroutine for the chosen row. The
 * request sheet hands its answer back to the waiting coroutine through a completer. Each coroutine
 * takes a guard from scope_, to learn after a wait whether the screen is still there. Calls to the
 * services go through NewChatActions, which live() fills with the real ones.
 */
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "core/completer.h"
#include "supabase/supabase_client.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_chat/services/friendship/user_search.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/screens/contacts/friend_request_decline.h"
#include "velm_rodavuz/screens/new_chat/note_counter.h"
#include "velm_rodavuz/services/avatar_sync_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/responsive_navigation.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QJsonDocument>
#include <QPointer>

namespace velm::app {

namespace {

// Makes a new service on each call; the callers hold it in a local, so it lives in their coroutine
// frame across the co_await.
std::shared_ptr<chat::EncryptionService> encryptionForScreens() {
    return std::make_shared<chat::EncryptionService>(
        std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()));
}

// A missing key and a value that isn't a string both read as an empty string.
QString textOf(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

QStringList foundIds(const QList<QJsonObject>& rows) {
    QStringList ids;
    // Rows without an id are left out, so the avatar sync is never asked for an empty one.
    for (const QJsonObject& row : rows)
        if (const QString id = textOf(row, "id"); !id.isEmpty()) ids << id;
    return ids;
}

// Unlike textOf, this keeps a missing or null value (no text at all) apart from a text that is
// present but empty.
std::optional<QString> optionalText(const QJsonObject& row, const char* key) {
    const QJsonValue v = row.value(QLatin1String(key));
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// The sentence for a refused request.
QString requestFailureText(const QString& error) {
    // Lower-cased because the searches below are case-sensitive. The first match wins, and an
    // error that matches none gets the general sentence, so raw error text never reaches the user
    // from here.
    const QString e = error.toLower();
    if (e.contains(QLatin1String("blocked"))) return QStringLiteral("You can't send a chat request to this user.");
    if (e.contains(QLatin1String("cannot_friend_self"))) return QStringLiteral("You can't send a request to yourself.");
    if (e.contains(QLatin1String("user_not_found"))) return QStringLiteral("User not found.");
    if (e.contains(QLatin1String("intro_message_too_long"))) return QStringLiteral("Your note is too long.");
    return QStringLiteral("Couldn't send request. Please try again.");
}

// The conversation is opened in the account whose screen asked for it, or not at all.
QCoro::Task<QString> openDirectUnder(std::shared_ptr<chat::ChatSession> session, QString peer) {
    // The session and the peer are parameters taken by value, so the coroutine frame owns both
    // while it waits.
    auto resolving = chat::DatabaseService::of(session).getOrCreateDirectChat(peer);
    const chat::Chat chat = co_await std::move(resolving);
    co_return chat.id;
}

}  // namespace

NewChatActions NewChatActions::live(DialogService& dialogs, SnackBarHost& snacks) {
    NewChatActions a;
    a.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    // The lambdas here that are coroutines capture nothing and take their arguments by value.
    // Captures would live in the closure rather than in the coroutine frame, and would dangle if
    // the actions went away during a wait.
    a.search = [](QString text) -> QCoro::Task<QList<QJsonObject>> {
        auto finding = chat::user_search::findByExactUsername(supabase::SupabaseClient::instance(), text);
        QList<QJsonObject> rows = co_await std::move(finding);
        co_return rows;
    };
    a.syncAvatars = AvatarSyncService::startSyncFor;
    a.relationshipFor = [](const QString& id) { return chat::FriendshipService::relationshipFor(id); };
    a.isSupport = [](const QString& id) { return chat::ReportService::isSupport(id); };
    a.canEncrypt = [](QString me, QString peer) -> QCoro::Task<bool> {
        auto service = encryptionForScreens();
        const bool can = co_await service->canEncryptForConversation(me, peer);
        co_return can;
    };
    a.sealNote = [](QString note, QString me, QString peer) -> QCoro::Task<chat::IntroNote> {
        auto service = encryptionForScreens();
        // The target's id stands where a conversation id goes: no conversation exists yet.
        const chat::EncryptedData sealed = co_await service->encryptMessage(note, me, peer, peer);
        // The sealed data is written out as JSON and parsed back to get the plain object the note
        // carries as its metadata.
        const QJsonObject metadata = QJsonDocument::fromJson(sealed.toJson().toJson()).object();
        co_return chat::IntroNote{sealed.encryptedContent, sealed.iv, metadata, note};
    };
    a.sendRequest = [](QString peer, std::optional<chat::IntroNote> note) -> QCoro::Task<chat::SendRequestResult> {
        // A local of the coroutine, so the service stays alive until the request has been
        // answered.
        chat::FriendshipService service;
        const chat::SendRequestResult result = co_await service.sendRequest(peer, note);
        co_return result;
    };
    a.cancelRequest = [](QString peer) -> QCoro::Task<> {
        chat::FriendshipService service;
        co_await service.cancelRequest(peer);
    };
    a.acceptRequest = [](QString peer) -> QCoro::Task<QString> {
        chat::FriendshipService service;
        const QString answer = co_await service.acceptRequest(peer);
        co_return answer;
    };
    // The QPointers turn null when the dialog service or the snack bar host is destroyed, so a
    // late decline passes null instead of a dangling pointer.
    a.decline = [dialogs = QPointer<DialogService>(&dialogs),
                 snacks = QPointer<SnackBarHost>(&snacks)](QString peer, QString name) {
        return runDeclineFriendRequest(dialogs, snacks, DeclineActions::live(), std::move(peer), std::move(name));
    };
    // Read once, when the actions are made. Both lambdas below share it, so a later change of
    // account doesn't redirect them to another session.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    // Not a coroutine itself: it passes the captured session on as an argument, which
    // openDirectUnder then owns for as long as it runs.
    a.openDirectConversation = [session](QString peer) { return openDirectUnder(session, std::move(peer)); };
    a.saveUser = [session](const QJsonObject& row) {
        // A failed save is only logged. The exception must not reach openExistingChat, which calls
        // this outside its own try block.
        try {
            const QString id = textOf(row, "id");
            const QString username = textOf(row, "username");
            if (id.isEmpty() || username.isEmpty()) return;
            const bool isFriend = chat::FriendshipService::isFriendCached(id);
            const bool isSupport = chat::ReportService::isSupport(id);
            // A stranger is stored under the username. The support account gets a fixed name,
            // checked first so that it wins over a friend's display name.
            QString name = username;
            if (isSupport) {
                name = QStringLiteral("Support");
            } else if (isFriend) {
                name = chat::user_display_name::resolveRenderableUserLabel(optionalText(row, "display_name"), username)
                           .value_or(username);
            }
            // The support account is stored with the friend flag set, just like a real friend.
            chat::DatabaseService::of(session).upsertUser(name, id, isFriend || isSupport, username);
        } catch (...) {
            chat::Logger::error(QStringLiteral("Error saving user in background: ") + core::currentExceptionText());
        }
    };
    return a;
}

NewChatViewModel::NewChatViewModel(NewChatActions actions, Navigator& navigator, SnackBarHost& snacks,
                                   DialogService& dialogs, QString initialUsername, QObject* parent)
    : QObject(parent),
      actions_(std::move(actions)),
      navigator_(navigator),
      snacks_(snacks),
      dialogs_(dialogs),
      search_([this](QString text) { return actions_.search(std::move(text)); }, QStringLiteral("new chat search")) {
    // While nobody is signed in the search is told it can't run.
    search_.canSearch = [this] { return actions_.signedInUserId().has_value(); };
    search_.found = [this](const QList<QJsonObject>& rows) {
        if (actions_.syncAvatars) actions_.syncAvatars(foundIds(rows));
    };
    connect(&search_, &DebouncedUserSearch::changed, this, &NewChatViewModel::changed);
    // A change in the friendship cache is passed on as changed, so QML reads rows() again and the
    // labels follow the new relationship. The connection is kept by scope_, which the destructor
    // closes.
    scope_.keep(connect(&chat::FriendshipService::cacheVersion(), &chat::VersionNotifier::changed, this,
                        &NewChatViewModel::changed));
    // Comes last, so the callbacks and connections above are already in place when the first query
    // starts. A name of only spaces starts none.
    if (!initialUsername.trimmed().isEmpty()) setQuery(initialUsername.trimmed());
}

NewChatViewModel::~NewChatViewModel() {
    // Closed before the sheet is answered, so a coroutine woken by that answer already finds its
    // guard dead. The answer itself is needed because the coroutine would otherwise wait for good.
    scope_.close();
    if (sheet_) sheet_->done->complete(std::nullopt);
}

void NewChatViewModel::setQuery(const QString& text) { search_.setQuery(text); }

QVariantList NewChatViewModel::rows() const {
    QVariantList out;
    for (const QJsonObject& row : search_.results()) {
        const QString id = textOf(row, "id");
        const QString username = textOf(row, "username");
        const QString relationship = actions_.relationshipFor(id);
        const bool support = actions_.isSupport(id);
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(id);
        // One avatar state is kept per user id and reused on later reads, so QML keeps getting the
        // same object. The map owns it; the row carries a bare pointer, which is valid only while
        // the map's entry exists.
        std::unique_ptr<UserAvatarState>& avatar = avatars_[id];
        if (!avatar) avatar = std::make_unique<UserAvatarState>();
        // Repeated on each read, so a changed username reaches an avatar state that already
        // exists.
        avatar->configure(id, username, 24, std::nullopt);
        QVariantMap m{{"id", id},
                      {"avatar", QVariant::fromValue<QObject*>(avatar.get())},
                      {"username", username},
                      {"relationship", relationship},
                      {"initial", colorful_avatar::initialFor(username)},
                      {"avatarBackground", colours.background},
                      {"avatarForeground", colours.foreground}};
        if (support || relationship == QLatin1String("friend")) {
            // Only friends and the support account are shown by their name.
            m["title"] = chat::user_display_name::resolveRenderableUserLabel(optionalText(row, "display_name"), username)
                             .value_or(QString());
            m["subtitle"] = QStringLiteral("@") + username;
            // No action label: activating such a row opens the chat, and there is no request to
            // act on.
            m["action"] = QString();
        } else {
            m["title"] = QStringLiteral("@") + username;
            if (relationship == QLatin1String("outgoing")) {
                m["subtitle"] = QStringLiteral("Request sent");
                m["action"] = QStringLiteral("Pending");
            } else if (relationship == QLatin1String("incoming")) {
                m["subtitle"] = QStringLiteral("Wants to be your friend");
                m["action"] = QStringLiteral("Accept");
            } else {
                // Any relationship other than the three named above ends here, in step with the
                // last branch of activate, which offers to send a request. The two chains must be
                // changed together.
                m["subtitle"] = QStringLiteral("Not friends yet");
                m["action"] = QStringLiteral("Add");
            }
        }
        out << m;
    }
    return out;
}

QString NewChatViewModel::emptyTitle() const {
    return search_.query().isEmpty() ? QStringLiteral("Find someone") : QStringLiteral("No user found");
}

QString NewChatViewModel::emptyText() const {
    return search_.query().isEmpty() ? QStringLiteral("Enter the exact username to start a chat")
                            : QStringLiteral("No user with this exact username");
}

void NewChatViewModel::openNewGroup() {
    // Both callbacks are optional. Without desktopLayout the layout counts as not desktop, and the
    // new screen is pushed with this one left open.
    const bool desktop = actions_.opener.desktopLayout && actions_.opener.desktopLayout();
    // Over the split view this screen is a dialog, which the new one replaces.
    if (desktop && actions_.opener.closeScreen) actions_.opener.closeScreen();
    pushResponsive(navigator_, QStringLiteral("NewGroupScreen"));
}

void NewChatViewModel::activate(int index) {
    // The index comes from a row already drawn, and the results may have become shorter since
    // then.
    if (index < 0 || index >= search_.results().size()) return;
    // A copy, because a new search can replace the results while the coroutine started below is
    // still waiting.
    const QJsonObject row = search_.results().at(index);
    const QString id = textOf(row, "id");
    const QString username = textOf(row, "username");
    // Read again at the tap instead of taken from the drawn row: if a request was accepted in the
    // meantime, the chat opens.
    const QString relationship = actions_.relationshipFor(id);
    if (actions_.isSupport(id) || relationship == QLatin1String("friend")) {
        core::start(openExistingChat(row), QStringLiteral("new chat open"));
    } else if (relationship == QLatin1String("outgoing")) {
        core::start(showOutgoingSheet(id, username), QStringLiteral("new chat outgoing"));
    } else if (relationship == QLatin1String("incoming")) {
        core::start(showIncomingSheet(id, username), QStringLiteral("new chat incoming"));
    } else {
        core::start(confirmAndSendRequest(id, username), QStringLiteral("new chat request"));
    }
}

QString NewChatViewModel::sheetTitle() const {
    return sheet_ ? QStringLiteral("Chat request to @") + sheet_->username : QString();
}

QString NewChatViewModel::sheetSubtitle() const {
    return sheet_ ? QStringLiteral("You'll be able to chat once @") + sheet_->username + QStringLiteral(" accepts.")
                  : QString();
}

void NewChatViewModel::setNote(const QString& text) {
    // The clamp keeps the stored note within kNoteMax, so sendFromSheet needs no length check of
    // its own.
    note_ = note_counter::clamp(text, kNoteMax);
    Q_EMIT sheetChanged();
}

QString NewChatViewModel::counterText() const {
    return note_counter::counterText(note_counter::graphemeCount(note_), kNoteMax);
}

bool NewChatViewModel::counterError() const {
    return note_counter::counterIsError(note_counter::graphemeCount(note_), kNoteMax);
}

QCoro::Task<std::optional<QString>> NewChatViewModel::showSendRequestSheet(QString username) {
    // Only one sheet is open at a time. The earlier one is answered with nothing, which ends its
    // coroutine as a cancel would.
    if (sheet_) sheet_->done->complete(std::nullopt);
    // Shared between the sheet and this coroutine: closeSheet drops the sheet's reference, and the
    // local one keeps the completer alive until the wait is over.
    auto done = std::make_shared<core::Completer<std::optional<QString>>>();
    sheet_ = Sheet{username, done};
    // Cleared before the signal, so the new sheet doesn't open with the note typed for another
    // user.
    note_.clear();
    Q_EMIT sheetChanged();
    const std::optional<QString> answer = co_await done->wait();
    co_return answer;
}

void NewChatViewModel::closeSheet(std::optional<QString> answer) {
    // A second close, such as a cancel right after a send, finds no sheet and does nothing, so an
    // answer already given is not completed twice.
    if (!sheet_) return;
    // Copied out first, since the reset below destroys the sheet along with its own reference.
    auto done = sheet_->done;
    // The sheet is gone before the answer is given, so whatever runs on completion sees it closed,
    // and a sheet opened from there isn't wiped by this call.
    sheet_.reset();
    Q_EMIT sheetChanged();
    done->complete(std::move(answer));
}

// An empty note is still an answer and means a request without a note; only an empty optional
// means cancel.
void NewChatViewModel::sendFromSheet() { closeSheet(note_); }

void NewChatViewModel::cancelSheet() { closeSheet(std::nullopt); }

QCoro::Task<> NewChatViewModel::confirmAndSendRequest(QString userId, QString username) {
    const auto guard = scope_.guard();
    // A request the user confirmed goes out even when the screen closes while the note is
    // sealed: from here on the steps run on copies, never on the screen's own members.
    const NewChatActions actions = actions_;
    // These name the services themselves, so using them later doesn't read a member of a screen
    // that may be gone. The services must outlive this coroutine.
    DialogService& dialogs = dialogs_;
    SnackBarHost& snacks = snacks_;
    // The request goes out for the account it was confirmed under, or not at all.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    // Kept to be compared just before sending, after the sheet, the sealing and the dialog have
    // each had time to pass.
    const std::optional<QString> confirmedAs = actions.signedInUserId();
    auto asking = showSendRequestSheet(username);
    const std::optional<QString> entered = co_await std::move(asking);
    if (!entered || !guard.alive()) co_return;
    const QString note = entered->trimmed();
    // Stays empty when no note was typed, and the request then goes out without one.
    std::optional<chat::IntroNote> sealed;
    if (!note.isEmpty()) {
        // The sender's id is needed only to seal a note, so a request without one skips this
        // check.
        const auto me = actions.signedInUserId();
        if (!me) {
            snacks.show(QStringLiteral("Sign in to send a chat request."));
            co_return;
        }
        // One of these two is set on each path that leads on to the sending: a sealed note, or the
        // user's consent to go without.
        bool prepared = false;
        bool withoutNote = false;
        // One try covers the check, the sealing and the question. When any of them throws, nothing
        // is sent, so a typed note is never dropped without the user's word.
        try {
            auto checking = actions.canEncrypt(*me, userId);
            const bool can = co_await std::move(checking);
            if (can) {
                auto sealing = actions.sealNote(note, *me, userId);
                sealed = co_await std::move(sealing);
                prepared = true;
            } else {
                // No screen is left to ask on.
                if (!guard.alive()) co_return;
                DialogRequest request;
                request.title = QStringLiteral("Can't send your note");
                request.message = QStringLiteral("@") + username +
                                  QStringLiteral(" can't receive encrypted notes right now. Send the chat request "
                                                 "without your note?");
                request.actions = {QStringLiteral("Cancel"), QStringLiteral("Send without note")};
                auto asked = dialogs.ask(request);
                const std::optional<QString> answer = co_await std::move(asked);
                // The answer is compared with the button's own label, so this text and the one in
                // request.actions must stay the same. Any other answer, or none, sends nothing.
                if (!guard.alive() || answer != QStringLiteral("Send without note")) co_return;
                withoutNote = true;
            }
        } catch (...) {
            chat::Logger::error(QStringLiteral("Intro message encryption failed: ") + core::currentExceptionText());
            if (guard.alive()) snacks.show(QStringLiteral("Couldn't prepare your note. Try again."));
            co_return;
        }
        if (!prepared && !withoutNote) co_return;
    }
    // The last check before sending, placed after the waits. If the user confirmed as one account
    // and another signed in while the note was being sealed, the ids differ and the request is
    // dropped with only a log line.
    if (!chat::ChatSession::stillCurrent(session) || actions.signedInUserId() != confirmedAs) {
        chat::Logger::warning(QStringLiteral("Chat request not sent: the account changed"));
        co_return;
    }
    // The failure is kept so that one guard check after the block serves both outcomes. By then
    // the request has been made, and a closed screen only loses the message.
    std::exception_ptr failure;
    chat::SendRequestResult result;
    try {
        auto sending = actions.sendRequest(userId, sealed);
        result = co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard.alive()) co_return;
    if (failure) {
        snacks.show(requestFailureText(core::exceptionText(failure)));
        co_return;
    }
    // The reply can already be an acceptance; the two are then friends at once, and "Request sent"
    // would be wrong.
    snacks.show(result.status == QLatin1String("accepted")
                     ? QStringLiteral("You are now friends with @") + username
                     : QStringLiteral("Request sent to @") + username);
}

QCoro::Task<> NewChatViewModel::showOutgoingSheet(QString userId, QString username) {
    const auto guard = scope_.guard();
    DialogRequest request;
    request.title = QStringLiteral("Request sent to @") + username;
    request.message = QStringLiteral("Waiting for them to accept.");
    request.actions = {QStringLiteral("Cancel request")};
    // The cancel the user chose goes out even when the screen closed meanwhile.
    const auto cancelRequest = actions_.cancelRequest;
    SnackBarHost& snacks = snacks_;
    auto asking = dialogs_.ask(request);
    const std::optional<QString> answer = co_await std::move(asking);
    // An empty optional is unequal to the label too, so a dialog that gave no answer also ends
    // here.
    if (answer != QStringLiteral("Cancel request")) co_return;
    try {
        auto cancelling = cancelRequest(userId);
        co_await std::move(cancelling);
    } catch (...) {
        // A failed cancel used to pass in silence and leave the row unchanged.
        const QString error = core::currentExceptionText();
        chat::Logger::warning(QStringLiteral("Cancel request failed: ") + error);
        // The guard is asked only for the message; the cancel itself has been tried by now, with
        // or without the screen.
        if (guard.alive()) snacks.show(QStringLiteral("Could not cancel: ") + error);
    }
}

QCoro::Task<> NewChatViewModel::showIncomingSheet(QString userId, QString username) {
    const auto guard = scope_.guard();
    DialogRequest request;
    request.title = QStringLiteral("@") + username + QStringLiteral(" sent you a chat request");
    request.actions = {QStringLiteral("Accept"), QStringLiteral("Decline")};
    auto asking = dialogs_.ask(request);
    const std::optional<QString> answer = co_await std::move(asking);
    // Unlike the outgoing case, an answer is dropped once the screen has gone, because the steps
    // below still use its members.
    if (!answer || !guard.alive()) co_return;
    if (*answer == QLatin1String("Accept")) {
        try {
            auto accepting = actions_.acceptRequest(userId);
            co_await std::move(accepting);
            // Asked again, since the screen can close while the acceptance is under way and
            // snacks_ is a member.
            if (guard.alive()) snacks_.show(QStringLiteral("You are now friends with @") + username);
        } catch (...) {
            const QString error = core::currentExceptionText();
            if (guard.alive()) snacks_.show(QStringLiteral("Could not accept: ") + error);
        }
        co_return;
    }
    // The dialog offers two actions, so an answer other than Accept is Decline. No member is used
    // after this wait, so the guard isn't asked again.
    auto declining = actions_.decline(userId, username);
    co_await std::move(declining);
}

QCoro::Task<> NewChatViewModel::openExistingChat(QJsonObject row) {
    const auto guard = scope_.guard();
    const QString id = textOf(row, "id");
    const QString username = textOf(row, "username");
    // The title falls back in steps: the display label, then the username, then "Chat" when both
    // are empty.
    QString title = chat::user_display_name::resolveRenderableUserLabel(optionalText(row, "display_name"), username)
                        .value_or(username);
    if (title.isEmpty()) title = QStringLiteral("Chat");
    QString conversationId;
    try {
        // Resolved before the navigation, because the chat screen is opened by its conversation
        // id. A failure leaves this screen open with a message.
        auto resolving = actions_.openDirectConversation(id);
        conversationId = co_await std::move(resolving);
    } catch (...) {
        const QString error = core::currentExceptionText();
        chat::Logger::error(QStringLiteral("Opening the conversation failed: ") + error);
        if (guard.alive()) snacks_.show(QStringLiteral("Could not open the chat: ") + error);
        co_return;
    }
    // The user may have left while the conversation was being resolved; opening it now would pull
    // them back into a chat.
    if (!guard.alive()) co_return;
    actions_.opener.open(navigator_, ChatToOpen{conversationId, title, id, false}, true);
    // After the navigation, which it must never hold up.
    if (actions_.saveUser) actions_.saveUser(row);
}

}  // namespace velm::app
