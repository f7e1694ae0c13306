/*
 * Keeps the selected message ids in the order they were picked and runs deletes and forwards over
 * them. A forward first resolves its messages, then opens the sheet, and a coroutine sends them
 * once the user has chosen the targets. The coroutines are static and hold the screen through a
 * QPointer and a guard, because it can close while they wait, and the batch ones also watch for a
 * change of account. What they do to messages goes through replaceable callables, with defaults
 * for the forwarding ones that were left empty.
 */
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"

#include "core/async.h"
#include "core/providers.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/transfer/forward_media.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/note_to_self_media.h"
#include "velm_rodavuz/screens/chat/one_message_forward.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <stdexcept>

namespace velm::app {

using namespace chat_screen;

namespace {

// A code point from Unicode's private use area, which has no meaning in ordinary text; noteCopy
// appends it to the content of a view-once copy.
const QChar kOnceMarker(0xE000);

// Takes everything by value, so the service and the message stay alive in the coroutine's frame
// while it waits. The answers pair a string with a flag, and batchForward counts a message as
// failed when one flag is false.
QCoro::Task<std::vector<std::pair<QString, bool>>> forwardThrough(std::shared_ptr<chat::MessageService> service,
                                                                  chat::Message message, QStringList targets,
                                                                  chat::MessageService::ForwardOptions options) {
    if (!service) throw std::runtime_error("the message service is not running");
    auto forwarding = service->forwardMessage(std::move(message), std::move(targets), std::move(options));
    std::vector<std::pair<QString, bool>> answers = co_await std::move(forwarding);
    co_return answers;
}

// The notes chat is made sure of before the note is stored, so the row has a chat to belong to.
void insertNoteHere(const QString& ownId, const chat::NoteToSelf& note) {
    chat::DatabaseService& db = chat::DatabaseService::instance();
    db.ensureNoteToSelfChat(ownId);
    db.sendNoteToSelfMessage(ownId, note);
}

}  // namespace

// Fills the empty callables and leaves those the caller supplied, so one action can be replaced
// without the others.
ForwardingServices withDefaultForwarding(ForwardingServices s, core::ProviderScope* scope) {
    if (!s.forwardMessage)
        s.forwardMessage = [scope](chat::Message m, QStringList targets, chat::MessageService::ForwardOptions options) {
            // The service is read at each forward, not when the defaults are made, so the
            // provider's value of that moment is used. The scope must outlive the callable.
            return forwardThrough(scope->read(chat::messageServiceProvider), std::move(m), std::move(targets),
                                  std::move(options));
        };
    if (!s.mediaReady) s.mediaReady = chat::forward_media::isMessageMediaReadyForForward;
    if (!s.insertNote) s.insertNote = insertNoteHere;
    if (!s.messageById)
        s.messageById = [](const QString& id) -> std::optional<chat::Message> {
            // Having no session throws, while an empty answer is left for a message that is not
            // found; forwardSelected shows the exception's text to the user.
            if (!chat::ChatSession::current()) throw std::runtime_error("NoChatSession");
            return chat::DatabaseService::instance().getMessageById(id);
        };
    return s;
}

ChatScreenSelection::ChatScreenSelection(ChatScreenState& screen, ForwardingServices services)
    : s_(screen), services_(withDefaultForwarding(std::move(services), &screen.host_.scope)),
      sheet_(std::make_unique<ForwardSheet>(ForwardSheetServices{.scope = &screen.host_.scope}, screen.host_.snackBars)) {}

// Defined here, where ForwardSheet is a complete type, as the unique_ptr needs for deleting it.
ChatScreenSelection::~ChatScreenSelection() = default;

QString ChatScreenSelection::title() const {
    if (selected_.isEmpty()) return QStringLiteral("Select messages");
    return QString::number(selected_.size()) + QStringLiteral(" selected");
}

// Starts a new selection with this one message; ids selected before are replaced, not added to.
void ChatScreenSelection::enter(const QString& messageId) {
    MessageContextMenu::dismissOpen();
    active_ = true;
    selected_ = {messageId};
    Q_EMIT changed();
}

// The mode follows the list: with only "a" selected, toggling "a" empties it and ends the mode,
// while toggling "b" gives "a", "b" and keeps it on.
void ChatScreenSelection::toggle(const QString& messageId) {
    if (selected_.contains(messageId)) selected_.removeAll(messageId);
    else selected_ << messageId;
    active_ = !selected_.isEmpty();
    Q_EMIT changed();
}

void ChatScreenSelection::exit() {
    // With nothing to leave, no changed() goes out, so bindings are not evaluated again for
    // nothing.
    if (!active_ && selected_.isEmpty()) return;
    active_ = false;
    selected_.clear();
    Q_EMIT changed();
}

// Looks each id up in the loaded window first and in the database second, so messages scrolled out
// of the window are still found. An id found in neither is left out, so the result can be shorter
// than the selection. A database lookup may throw, which the caller has to handle.
std::vector<chat::Message> ChatScreenSelection::resolveSelectedMessagesOrdered() const {
    std::vector<chat::Message> out;
    if (!s_.currentChatId_) return out;
    const ChatRenderModel* model = s_.window_.model();
    for (const QString& id : selected_) {
        if (model)
            if (auto at = model->indexById.constFind(id); at != model->indexById.constEnd()) {
                out.push_back(model->messages[size_t(*at)]);
                continue;
            }
        if (std::optional<chat::Message> stored = services_.messageById(id)) out.push_back(*stored);
    }
    // The ids come in the order they were tapped, so they are sorted by creation time. The sort is
    // stable: two messages of the same microsecond keep their tapped order.
    std::stable_sort(out.begin(), out.end(), [](const chat::Message& a, const chat::Message& b) {
        return a.createdAt.microsecondsSinceEpoch() < b.createdAt.microsecondsSinceEpoch();
    });
    return out;
}

// Tells the database's listeners first and then starts a reload of the page without waiting for
// it. A failure of the first step is swallowed so that the reload still happens.
void ChatScreenSelection::refreshAfterMutation() {
    if (!s_.currentChatId_) return;
    try {
        if (auto session = chat::ChatSession::current()) session->db().notifyTablesChanged();
    } catch (...) {
        // The list still reloads below.
    }
    if (auto page = s_.page_ ? s_.page_.value() : nullptr)
        core::start(page->refreshPreservingLoadedWindow(), QStringLiteral("chat refresh after local change"));
}

void ChatScreenSelection::deleteSelected() {
    if (selected_.isEmpty()) return;
    core::start(batchDelete(QPointer<ChatScreenState>(&s_)), QStringLiteral("batch delete for me"));
}

// Asks for confirmation, deletes the messages one after the other, then reloads the list and
// leaves selection mode. The steps that touch the screen are behind a check that it is still
// there.
QCoro::Task<> ChatScreenSelection::batchDelete(QPointer<ChatScreenState> self) {
    if (!self || !self->host_.dialogs) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    // A copy, since the selection can change while the question is open; what gets deleted is then
    // exactly the number the dialog named.
    const QStringList ids = self->selection_->selected_;
    const int n = int(ids.size());
    if (n == 0) co_return;
    DialogRequest ask;
    ask.title = QStringLiteral("Delete messages");
    ask.message = n == 1 ? QStringLiteral("This message will be permanently deleted from your device.")
                         : QStringLiteral("Delete ") + QString::number(n) +
                               QStringLiteral(" messages from your device? This cannot be undone.");
    ask.actions = {QStringLiteral("Cancel"), QStringLiteral("Delete")};
    ask.destructiveAction = ask.actions.last();
    QPointer<DialogService> dialogs = self->host_.dialogs;
    auto asking = dialogs->ask(ask);
    const std::optional<QString> answer = co_await std::move(asking);
    // A dialog dismissed without an answer gives nullopt, which also differs from "Delete", so it
    // counts as Cancel.
    if (!alive(self, guard) || answer != QStringLiteral("Delete")) co_return;
    // Copied out of the screen, so the loop can finish the confirmed deletes after the screen is
    // closed; only a change of account stops it.
    auto deleteLocally = self->services_.messageActions.deleteLocally;
    for (const QString& id : ids) {
        // Two accounts sharing a chat share its message ids: the next account's copies stay.
        if (!chat::ChatSession::stillCurrent(session)) {
            Logger::warning(QStringLiteral("Batch delete stopped: the account changed"));
            co_return;
        }
        // One message that fails is logged and the rest are still tried.
        try {
            auto deleting = deleteLocally(id);
            co_await std::move(deleting);
        } catch (...) {
            Logger::error(QStringLiteral("Batch delete failed for ") + id + QStringLiteral(": ") +
                          core::currentExceptionText());
        }
    }
    // The deletes are done by now; the reload and the end of the selection need the screen.
    if (!alive(self, guard)) co_return;
    self->selection_->refreshAfterMutation();
    self->selection_->exit();
}

// Resolves the selection, drops the view-once messages and opens the sheet. The forward itself
// starts only when the sheet hands back a request.
void ChatScreenSelection::forwardSelected() {
    if (selected_.isEmpty()) return;
    std::vector<chat::Message> messages;
    try {
        messages = resolveSelectedMessagesOrdered();
    } catch (...) {
        s_.host_.snackBars.show(QStringLiteral("Failed to forward: ") + core::currentExceptionText(), kSnackMs,
                                SnackTone::Error);
        return;
    }
    // Kept to tell whether anything was dropped: of 3 messages with 1 view-once, 2 remain, so the
    // notice is shown and the sheet still opens for those 2.
    const size_t before = messages.size();
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [](const chat::Message& m) { return chat::view_once_utils::isViewOnceMessage(m.content); }),
                   messages.end());
    if (messages.empty()) {
        s_.host_.snackBars.show(QStringLiteral("View-once messages cannot be forwarded"), 4000);
        return;
    }
    if (messages.size() < before) s_.host_.snackBars.show(QStringLiteral("Skipping view-once messages"), 2000);
    // Counted after the view-once messages are gone: a selection of one photo and one view-once
    // message leaves a single image, so the toggle is offered. For several messages it is not, as
    // batchForward applies the view-once choice to a single message only.
    const bool toggle = messages.size() == 1 &&
                        (messages.front().type == QLatin1String("image") || messages.front().type == QLatin1String("video"));
    QPointer<ChatScreenState> self(&s_);
    // The messages are captured as they are now, so a change of the selection while the sheet is
    // open does not alter what is sent.
    sheet_->show(toggle, [self, messages](ForwardRequest request) {
        if (self)
            core::start(batchForward(self, messages, std::move(request)), QStringLiteral("batch forward"));
    });
}

// Builds a new message from the old one: it gets its own id and the user as sender, while the
// media fields are carried over, so the copy points at the same media path as the original.
chat::NoteToSelf ChatScreenSelection::noteCopy(const chat::Message& m, const QString& ownId,
                                              const std::optional<QString>& caption, bool viewOnce) {
    chat::NoteToSelf note;
    note.messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note.senderId = ownId;
    note.messageType = m.type;
    // These types keep their content exactly as it is; the caption and the view-once choice are
    // not applied to them.
    if (m.type == QLatin1String("text") || m.type == QLatin1String("gif") || m.type == QLatin1String("contact")) {
        note.content = m.content;
    } else {
        // A caption that is not empty replaces the original content. With an empty caption,
        // content " Hi " and view-once on, the result is "Hi" followed by the marker; with
        // view-once off it stays " Hi ".
        QString content = caption && !caption->isEmpty() ? *caption : m.content.value_or(QString());
        if (viewOnce) content = content.trimmed() + kOnceMarker;
        // Empty text leaves the content unset instead of storing an empty string.
        if (!content.isEmpty()) note.content = content;
    }
    note.mediaPath = m.mediaPath;
    note.mediaMimeType = m.mediaMimeType;
    note.mediaSize = m.mediaSize;
    note.mediaDuration = m.mediaDuration;
    note.waveform = note_to_self_media::parseWaveformString(m.waveformData);
    note.originalFilename = m.originalFilename;
    note.videoThumbnailPath = m.videoThumbnailPath;
    note.videoDimensions = m.videoDimensions;
    note.isForwarded = true;
    // A message that was itself forwarded keeps its first origin through further forwards.
    // Otherwise the origin is written as compact JSON from the sender, for example
    // {"senderId":"u1"} for sender u1.
    note.forwardedFrom = m.forwardedFrom
                             ? m.forwardedFrom
                             : std::optional<QString>(QString::fromUtf8(
                                   QJsonDocument(QJsonObject{{"senderId", m.senderId}}).toJson(QJsonDocument::Compact)));
    return note;
}

// Checks the media, splits the targets into notes and other chats, then sends the messages one at
// a time and reports once at the end. Selection mode ends only when the loop ran through without
// an exception, even if some destinations failed.
QCoro::Task<> ChatScreenSelection::batchForward(QPointer<ChatScreenState> self, std::vector<chat::Message> messages,
                                                ForwardRequest request) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    const ForwardingServices services = self->selection_->services_;
    // All messages are checked before the first one is sent, so a file still downloading cannot
    // leave the batch half sent.
    for (const chat::Message& m : messages)
        if (!services.mediaReady(m, std::nullopt)) {
            snacks->show(QStringLiteral("Wait for all media to finish downloading before forwarding."), kSnackMs);
            co_return;
        }
    const std::optional<QString> own = self->services_.currentUserId();
    QStringList others;
    // The user's own id means the notes chat, which is written to directly. For targets me, a and
    // b this gives notes = 1 and others = a, b.
    int notes = 0;
    for (const QString& t : request.targets) {
        if (own && t == *own) ++notes;
        else others << t;
    }
    const int n = int(messages.size());
    QPointer<DialogService> dialogs(self->host_.dialogs);
    // Closed on every way out, the screen gone too: nothing else would take it away.
    const int progress = showForwardProgress(
        dialogs, QStringLiteral("Forwarding ") + QString::number(n) + QStringLiteral(" messages…"),
        int(request.targets.size()));
    const bool single = n == 1;
    // Each copy goes out only while this screen and the account it was started under are
    // still there: after a sign-out or a switch the services reach another account.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    const auto sameAccount = [&self, &guard, &session, &own]() {
        return alive(self, guard) && chat::ChatSession::stillCurrent(session) && self->services_.currentUserId() == own;
    };
    int failed = 0;
    int sent = 0;
    QString error;
    try {
        for (const chat::Message& m : messages) {
            if (!sameAccount()) break;
            ++sent;
            // A count above zero means the own id was set, so *own holds a value inside this loop.
            for (int i = 0; i < notes; ++i)
                services.insertNote(*own, noteCopy(m, *own, single ? request.caption : std::nullopt,
                                                   single && request.viewOnce));
            if (others.isEmpty()) continue;
            chat::MessageService::ForwardOptions options;
            // The caption and the view-once choice belong to one message; in a larger batch each
            // message goes out with default options.
            if (single) {
                options.caption = request.caption;
                options.viewOnce = request.viewOnce;
            }
            auto forwarding = services.forwardMessage(m, others, options);
            const std::vector<std::pair<QString, bool>> answers = co_await std::move(forwarding);
            // Counts messages, not destinations: if one of 3 messages misses one of its 2 targets,
            // failed is 1 and the user reads "1 of 3".
            if (std::any_of(answers.begin(), answers.end(), [](const auto& a) { return !a.second; })) ++failed;
        }
    } catch (...) {
        // An exception ends the loop, so later messages are not tried.
        error = core::currentExceptionText();
    }
    closeForwardProgress(dialogs, progress);
    // Comes before the error is shown: after a change of account the new user must not see a
    // message about the old one's forward. The count in the log includes the message that was
    // under way.
    if (!sameAccount()) {
        Logger::info(QStringLiteral("FORWARD: stopped after ") + QString::number(sent) + QStringLiteral(" of ") +
                     QString::number(n) + QStringLiteral(": the screen or the account changed"));
        co_return;
    }
    if (!error.isEmpty()) {
        snacks->show(QStringLiteral("Failed to forward: ") + error, kSnackMs, SnackTone::Error);
        co_return;
    }
    if (failed == 0)
        snacks->show(QStringLiteral("Forwarded ") + QString::number(n) + QStringLiteral(" message(s)"), kSnackMs,
                     SnackTone::Success);
    else if (failed == n)
        snacks->show(QStringLiteral("Failed to forward messages"), kSnackMs, SnackTone::Error);
    else
        snacks->show(QStringLiteral("Forwarded with some errors (") + QString::number(failed) + QStringLiteral(" of ") +
                         QString::number(n) + QStringLiteral(" had a failed destination)"),
                     kSnackMs, SnackTone::Warning);
    self->selection_->exit();
}

void ChatScreenSelection::forwardOne(const chat::Message& message, std::optional<QString> imageOverride) {
    const bool toggle = message.type == QLatin1String("image") || message.type == QLatin1String("video");
    QPointer<ChatScreenState> self(&s_);
    sheet_->show(toggle, [self, message, imageOverride](ForwardRequest request) {
        if (self)
            core::start(singleForward(self, message, imageOverride, std::move(request)), QStringLiteral("message forward"));
    });
}

QCoro::Task<> ChatScreenSelection::singleForward(QPointer<ChatScreenState> self, chat::Message message,
                                                 std::optional<QString> imageOverride, ForwardRequest request) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    // The helper gets weak pointers and a check it can call, so after a wait it can find out
    // whether the screen is still there before using it.
    ForwardUi ui{QPointer<DialogService>(self->host_.dialogs), QPointer<SnackBarHost>(&self->host_.snackBars),
                 self->services_.currentUserId(), [self, guard]() { return alive(self, guard); }};
    auto forwarding = forwardOneMessage(self->selection_->services_, std::move(ui), std::move(message),
                                        std::move(imageOverride), std::move(request));
    co_await std::move(forwarding);
}

}  // namespace velm::app
