/*
 * Keeps the state of a sheet in which the targets of a forward are picked, and turns the picks
 * into chat ids. Default services backed by the signed-in session come first; they fill whatever
 * the caller left empty. The sheet holds two selections, ticked conversation ids and people found
 * on the server, and forwarding resolves the people to direct chats, merges both lists and hands
 * one request to the callback given on opening. A counter raised on every opening and closing lets
 * late answers from the full picker or the coroutine see that their opening is over.
 */
#include "velm_rodavuz/screens/chat/forward_sheet.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/friendship/user_search.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/chat/forward_contact_picker.h"
#include "velm_rodavuz/screens/chat/forward_pick_list.h"
#include "velm_rodavuz/services/avatar_sync_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QSet>
#include <QVariantMap>

#include <algorithm>

namespace velm::app {

namespace {

using forward_pick_list::fieldOf;

std::vector<std::pair<chat::Chat, QString>> sessionConversations() {
    std::vector<std::pair<chat::Chat, QString>> out;
    auto session = chat::ChatSession::current();
    if (!session) return out;
    const QString own = session->account().owner();
    chat::DatabaseService& db = chat::DatabaseService::instance();
    for (const chat::Chat& c : db.getAllChats()) {
        // The notes chat is the one whose id equals the account owner's, so it gets no peer
        // lookup; neither does a group or a chat without a participant.
        const bool person = c.id != own && c.type != QLatin1String("group") && c.participantId;
        const std::optional<chat::User> peer = person ? db.getUserById(*c.participantId) : std::nullopt;
        out.emplace_back(c, forward_pick_list::conversationLabel(c, peer, c.id == own));
    }
    return out;
}

// A rename, a deletion or a person's new name re-reads the rows; nothing when no account
// is signed in.
std::shared_ptr<void> watchSessionConversations(std::function<void()> changed) {
    auto session = chat::ChatSession::current();
    if (!session) return nullptr;
    using Rows = std::vector<std::pair<chat::Chat, QString>>;
    // The users table is watched as well because a direct chat's label is built from its peer's
    // row, not from the chat's own.
    auto query = session->db().watch<Rows>({QStringLiteral("chats"), QStringLiteral("users")},
                                           [](chat::ChatDatabase&) { return sessionConversations(); });
    // The query is sender and context of the connection and is also the handle returned, so the
    // callbacks end once the handle is dropped.
    QObject::connect(query.get(), &chat::LiveQueryBase::changed, query.get(), std::move(changed));
    return query;
}

// Texts are lower-cased here because the sheet lower-cases its query before matching. A direct
// chat without a readable peer is found by "unknown user".
QStringList searchTextsOf(const chat::Chat& c) {
    if (c.type == QLatin1String("group")) {
        const QString name = c.name.value_or(QString());
        return {(name.isEmpty() ? QStringLiteral("Group Chat") : name).toLower()};
    }
    if (!c.participantId) return {QStringLiteral("unknown user")};
    const std::optional<chat::User> user = chat::DatabaseService::instance().getUserById(*c.participantId);
    if (!user) return {QStringLiteral("unknown user")};
    // The username goes in as it is; the id check below applies to the display name and the
    // nickname.
    QStringList out{user->username.toLower()};
    // A name that is a bare id is never searched by.
    for (const std::optional<QString>& name : {std::optional<QString>(user->displayName), user->nickname}) {
        const QString t = name.value_or(QString()).trimmed();
        if (!t.isEmpty() && !chat::user_display_name::looksLikeOpaqueUserId(t)) out << t.toLower();
    }
    return out;
}

void storeThroughDatabase(QJsonObject person) {
    chat::DatabaseService::instance().upsertUser(forward_pick_list::storedName(person), fieldOf(person, "id"), true,
                                                 fieldOf(person, "username"));
}

QCoro::Task<QList<QJsonObject>> peopleOnServer(QString text) {
    auto finding = chat::user_search::findByExactUsername(chat::direct_backend::client(), std::move(text));
    QList<QJsonObject> rows = co_await std::move(finding);
    co_return rows;
}

// The person is taken by value, so the coroutine frame owns the data across the await. The user
// row is written before the direct chat is asked for.
QCoro::Task<QString> directChatThroughDatabase(QJsonObject person) {
    chat::DatabaseService& db = chat::DatabaseService::instance();
    const QString id = fieldOf(person, "id");
    db.upsertUser(forward_pick_list::storedName(person), id, true, fieldOf(person, "username"));
    auto making = db.getOrCreateDirectChat(id);
    const chat::Chat chat = co_await std::move(making);
    co_return chat.id;
}

}  // namespace

// Picked {a, b} and person chats {b, c} give {a, b, c}: the set only remembers what was seen, the
// list keeps the order.
QStringList forwardTargets(const QStringList& picked, const QStringList& personChats) {
    QStringList out;
    QSet<QString> seen;
    for (const QStringList* list : {&picked, &personChats})
        for (const QString& id : *list) {
            if (seen.contains(id)) continue;
            seen.insert(id);
            out << id;
        }
    return out;
}

// Only empty functions are filled, so a caller can replace a single one. scope and peer get no
// default and stay as given, possibly null. After this the sheet calls currentUserId without
// testing it.
ForwardSheetServices withDefaultForwardServices(ForwardSheetServices s) {
    if (!s.conversations) s.conversations = sessionConversations;
    if (!s.watchConversations) s.watchConversations = watchSessionConversations;
    if (!s.currentUserId)
        s.currentUserId = []() -> std::optional<QString> {
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->account().owner();
        };
    if (!s.findPeople) s.findPeople = peopleOnServer;
    if (!s.searchTexts) s.searchTexts = searchTextsOf;
    if (!s.storePerson) s.storePerson = storeThroughDatabase;
    if (!s.directChatWith) s.directChatWith = directChatThroughDatabase;
    if (!s.syncAvatars) s.syncAvatars = AvatarSyncService::startSyncFor;
    return s;
}

std::vector<std::pair<chat::Chat, QString>> pickableConversations(const ForwardSheetServices& services) {
    return forward_pick_list::readChats(services, true).chats;
}

// services_ must stay declared before the members built from it: the search, the row views and the
// live chats keep a reference to the sheet's copy, not to the argument, which has been moved from.
ForwardSheet::ForwardSheet(ForwardSheetServices services, SnackBarHost& snacks, QObject* parent)
    : QObject(parent),
      services_(withDefaultForwardServices(std::move(services))),
      snacks_(snacks),
      search_(new forward_pick_list::PeopleSearch(services_, this)),
      views_(new forward_pick_list::RowViews(services_, this)),
      picker_(new ForwardContactPicker(services_, snacks_, this)),
      chats_(std::make_unique<forward_pick_list::LiveChats>(services_, true)) {
    // show(), setQuery() and pickPerson() emit no changed themselves on success; they end in a
    // call on the search, whose signal is relayed here.
    connect(search_, &forward_pick_list::PeopleSearch::changed, this, &ForwardSheet::changed);
    connect(views_, &forward_pick_list::RowViews::changed, this, &ForwardSheet::changed);
}

// Defined here because the header only forward-declares LiveChats, and the unique_ptr needs the
// complete type to delete it.
ForwardSheet::~ForwardSheet() = default;

void ForwardSheet::show(bool showViewOnceToggle, OnForward onForward) {
    ++opening_;
    onForward_ = std::move(onForward);
    // The list follows the stored chats while open: one deleted meanwhile leaves it.
    chats_->open([this] {
        // Runs on later reads, not on the first, so ids of chats that vanished are dropped before
        // the view asks for rows and chips.
        selected_ = forward_pick_list::keptSelection(selected_, chats_->chats());
        Q_EMIT changed();
    });
    selected_.clear();
    picked_.clear();
    query_.clear();
    showViewOnceToggle_ = showViewOnceToggle;
    viewOnce_ = false;
    forwarding_ = false;
    open_ = true;
    search_->clear();
}

QObject* ForwardSheet::pickerObject() { return picker_; }

QString ForwardSheet::listError() const { return chats_->errorText(); }

// An empty query hides the indicator even if the search still reports that it is running.
bool ForwardSheet::searching() const { return !query_.isEmpty() && search_->searching(); }

void ForwardSheet::openFullPicker() {
    // The opening is captured so that an answer arriving after the sheet was closed or reopened is
    // ignored. An empty answer leaves the selection as it was.
    const int opening = opening_;
    picker_->show(selected_, [this, opening](QStringList ids) {
        if (!open_ || opening != opening_ || ids.isEmpty()) return;
        // The picker may have made direct chats: read the list again, so they get their chips.
        chats_->read();
        // Called with an empty second list just to drop repeated ids. The answer replaces the
        // whole selection, so the picked people are cleared too.
        selected_ = forwardTargets(ids, {});
        picked_.clear();
        Q_EMIT changed();
    });
}

// The open check keeps dismissed to one emission per opening, and closing first means its handlers
// see a closed sheet.
void ForwardSheet::dismiss() {
    if (!open_) return;
    close();
    Q_EMIT dismissed();
}

// Raising the counter makes a running forward and a pending picker answer stale. The callback is
// dropped uncalled, so a caller that needs it must move it out first, as forwardSteps() does.
// forwarding_ keeps its value until the next show().
void ForwardSheet::close() {
    ++opening_;
    open_ = false;
    chats_->close();
    onForward_ = nullptr;
    picker_->back();
    Q_EMIT changed();
}

QVariantList ForwardSheet::conversationRows() const {
    QVariantList out;
    const std::optional<QString> own = services_.currentUserId();
    int kept = 0;
    for (const auto& [chat, label] : chats_->chats()) {
        // With ten chats and no query, four rows are added and the fifth pass stops the loop. With
        // a query the limit does not apply and every chat is tested.
        if (query_.isEmpty() && kept >= kShortList) break;
        ++kept;
        if (!forward_pick_list::matches(services_, chat, label, query_, true)) continue;
        out << forward_pick_list::pickListRow(*views_, chat, label, selected_.contains(chat.id), own && chat.id == *own);
    }
    return out;
}

QVariantList ForwardSheet::peopleRows() const { return forward_pick_list::peopleRows(*views_, *search_, query_); }

QVariantList ForwardSheet::chipRows() const {
    return forward_pick_list::chipRows(*views_, chats_->chats(), selected_, picked_, services_.currentUserId());
}

void ForwardSheet::setQuery(const QString& typed) {
    // Local matching uses the lower-cased text, while the server search receives it as typed.
    query_ = typed.toLower();
    search_->setText(typed);
}

// The list keeps the order of ticking, which becomes the order of the targets: unticking a in {a,
// b} and ticking it again gives {b, a}.
void ForwardSheet::toggleConversation(const QString& chatId) {
    if (selected_.contains(chatId)) selected_.removeAll(chatId);
    else selected_ << chatId;
    Q_EMIT changed();
}

void ForwardSheet::pickPerson(int resultIndex) {
    const QList<QJsonObject>& results = search_->results();
    if (resultIndex < 0 || resultIndex >= results.size()) return;
    const QJsonObject person = results[resultIndex];
    // Picking someone already picked does nothing and leaves the query and results in place.
    if (forward_pick_list::hasPerson(picked_, fieldOf(person, "id"))) return;
    try {
        if (services_.storePerson) services_.storePerson(person);
    } catch (...) {
        // When storing fails the person is not picked, and the query and results stay, so the pick
        // can be repeated.
        snacks_.show(QStringLiteral("Error: ") + core::currentExceptionText(), SnackBarHost::kDefaultDurationMs, SnackTone::Error);
        return;
    }
    forward_pick_list::addPerson(picked_, person);
    query_.clear();
    search_->clear();
}

void ForwardSheet::removePerson(const QString& userId) {
    forward_pick_list::removePerson(picked_, userId);
    Q_EMIT changed();
}

void ForwardSheet::forward(const QString& caption) {
    if ((selected_.isEmpty() && picked_.isEmpty()) || forwarding_) return;
    // Set before the coroutine starts, so a second call is refused while the first is still making
    // chats.
    forwarding_ = true;
    Q_EMIT changed();
    core::start(forwardSteps(QPointer<ForwardSheet>(this), caption, opening_), QStringLiteral("forward sheet"));
}

QCoro::Task<> ForwardSheet::forwardSteps(QPointer<ForwardSheet> self, QString caption, int opening) {
    // Copied before the await because the selection can change while the direct chats are made;
    // the request uses what was picked when forwarding began.
    const QStringList picked = self->selected_;
    const QList<QJsonObject> people = self->picked_;
    QStringList personChats;
    QString error;
    try {
        auto making = forward_pick_list::chatsOfPeople(self->services_, people);
        personChats = co_await std::move(making);
    } catch (...) {
        // Only kept here: the sheet may be gone by now, so the check below has to come before
        // anything touches it.
        error = core::currentExceptionText();
    }
    // open_ alone is not enough. A forward begun at opening 1, then a dismissal (2) and a new show
    // (3), finds the sheet open but 1 != 3, and ends silently.
    if (!self || !self->open_ || opening != self->opening_) co_return;
    if (!error.isEmpty()) {
        // The sheet stays open with its picks and callback, so the user can try again.
        self->forwarding_ = false;
        Q_EMIT self->changed();
        self->snacks_.show(QStringLiteral("Error: ") + error, SnackBarHost::kDefaultDurationMs, SnackTone::Error);
        co_return;
    }
    ForwardRequest request;
    request.targets = forwardTargets(picked, personChats);
    const QString trimmed = caption.trimmed();
    if (!trimmed.isEmpty()) request.caption = trimmed;
    request.viewOnce = self->showViewOnceToggle_ && self->viewOnce_;
    // Moved out before close(), which clears the member. The callback runs last and from locals,
    // so it finds the sheet closed and may open it again.
    OnForward onForward = std::move(self->onForward_);
    self->close();
    if (onForward) onForward(std::move(request));
}

}  // namespace velm::app
