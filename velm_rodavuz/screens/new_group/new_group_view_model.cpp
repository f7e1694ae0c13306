/*
 * Runs the new-group screen: people found by search are picked into a list, and creating turns
 * that list and a typed name into a keyed group that is then opened. The live actions bind the
 * backend calls to the chat session current when they are made, and the view model holds the same
 * kind of session handle to notice an account switch. Creation is a coroutine that may outlive the
 * screen, so its state sits in shared pointers and local copies, and members are touched after a
 * wait once the screen guard says it is alive. What was made is remembered between attempts, so
 * that a retry continues with it.
 */
#include "velm_rodavuz/screens/new_group/new_group_view_model.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/group_creation.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/friendship/user_search.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"

#include <QPointer>

namespace velm::app {

namespace {

QString pickRowText(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

// The name a picked or found person is shown by; empty while none is usable.
QString pickedName(const QString& displayName, const QString& username) {
    // An empty display name is passed as absent rather than as an empty string, and a missing
    // label comes back as an empty string.
    return chat::user_display_name::resolveRenderableUserLabel(
               displayName.isEmpty() ? std::nullopt : std::optional<QString>(displayName), username)
        .value_or(QString());
}

const QString kKeyRefusedText = QStringLiteral(
    "This device is not using the current encryption key for your account, so the group could not be encrypted. "
    "Link this device from your other device, then try again.");

}  // namespace

NewGroupActions NewGroupActions::live(core::ProviderScope& scope) {
    NewGroupActions a;
    // Every step acts for the account whose screen this is: after a switch each is refused
    // before it reaches a service, the server or the next account's messaging.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    a.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    a.search = [](QString text) -> QCoro::Task<QList<QJsonObject>> {
        auto finding = chat::user_search::findByExactUsername(supabase::SupabaseClient::instance(), text);
        QList<QJsonObject> rows = co_await std::move(finding);
        co_return rows;
    };
    a.createGroup = [session](QString name, QStringList memberIds) -> QCoro::Task<QStringList> {
        auto creating = chat::DatabaseService::of(session).createGroupConversation(name, memberIds);
        const chat::Chat chat = co_await std::move(creating);
        // Slot 0 is the id and slot 1 the name; the creation step in the constructor reads them by
        // these positions.
        co_return QStringList{chat.id, chat.name.value_or(QString())};
    };
    a.setUpKeys = [session](QString chatId, QString me, QStringList memberIds) -> QCoro::Task<> {
        // Checked when the step runs, not when the actions are built, because the account can
        // change while the group is being created.
        if (!session || !session->isCurrent()) throw chat::NoChatSession::instance();
        // The service is held by this coroutine's frame, which keeps it alive until the awaited
        // key set-up has finished.
        auto keys = std::make_shared<chat::EncryptionService>(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()));
        auto bootstrapping = keys->bootstrapGroupEpochOneIfAbsent(chatId, me, memberIds);
        co_await std::move(bootstrapping);
    };
    a.sendAddedNotice = [&scope, session](QStringList addedIds, QString chatId) -> QCoro::Task<bool> {
        if (!session || !session->isCurrent()) co_return false;
        const std::shared_ptr<chat::MessageService> messages = scope.read(chat::messageServiceProvider);
        // An ended session gives a quiet false, but a missing message service throws;
        // createGroup() logs that as a failed notice and still goes on to open the group.
        if (!messages || messages->isDisposed()) throw std::runtime_error("the message service is not running");
        const bool sent = co_await messages->sendGroupMemberAddedNotice(addedIds, chatId);
        co_return sent;
    };
    // The scope is captured by reference here and in the other actions that use it, so it must
    // outlive every copy of these actions.
    a.refreshMessages = [&scope](QString chatId) { scope.invalidate(chat::paginatedMessagesProvider(chatId)); };
    a.refreshChats = [&scope] { scope.invalidate(chat::chatsStreamProvider); };
    return a;
}

NewGroupViewModel::NewGroupViewModel(NewGroupActions actions, Navigator& navigator, SnackBarHost& snacks,
                                     QObject* parent)
    : QObject(parent),
      actions_(std::move(actions)),
      navigator_(navigator),
      snacks_(snacks),
      session_(chat::ChatSession::current()),
      createdBy_(std::make_shared<std::optional<QString>>()),
      createdName_(std::make_shared<QString>()),
      createdMembers_(std::make_shared<QStringList>()),
      search_([this](QString text) { return actions_.search(std::move(text)); }, QStringLiteral("new group search")) {
    search_.failureLine = QStringLiteral("Group search error: ");
    connect(&search_, &DebouncedUserSearch::changed, this, &NewGroupViewModel::changed);
    // The creation steps capture these copies instead of this, so a creation still running after
    // the screen is destroyed has valid state to work on.
    const std::shared_ptr<QStringList> members = createdMembers_;
    const NewGroupActions steps = actions_;
    const std::shared_ptr<QString> createdName = createdName_;
    const std::shared_ptr<std::optional<QString>> createdBy = createdBy_;
    const std::shared_ptr<chat::ChatSession> session = session_;
    creation_ = std::make_shared<chat::GroupCreation>(
        [steps, members, createdName](QString name, QStringList memberIds) -> QCoro::Task<QString> {
            auto creating = steps.createGroup(name, memberIds);
            // Members and name are recorded after this wait succeeds, so a failed server call
            // leaves both as they were.
            const QStringList made = co_await std::move(creating);
            *members = memberIds;
            *createdName = made.value(1);
            co_return made.value(0);
        },
        [steps, members, createdBy, session](QString chatId) -> QCoro::Task<> {
            // The key is the maker's, set up while the maker is still the one signed in.
            chat::ChatSession::requireStillCurrent(session);
            const std::optional<QString> me = *createdBy;
            // Without a known maker there is nobody to key the group for; the step ends normally
            // and the group goes on without a key.
            if (!me) co_return;
            try {
                // The maker is put in front because the recorded members are the others alone:
                // maker a with members b and c gives a, b, c.
                auto settingUp = steps.setUpKeys(chatId, *me, QStringList{*me} + *members);
                co_await std::move(settingUp);
            } catch (const chat::StateError&) {
                // A state error must get out so that createGroup() can stop, tell the user and
                // allow a retry; other failures are logged below and count as done.
                throw;
            } catch (...) {
                // The group stays usable: the first send makes the key.
                chat::Logger::warning(QStringLiteral("Group E2EE bootstrap failed: ") + core::currentExceptionText());
            }
        });
}

// Closing the scope tells a createGroup() still suspended, through its guard, that the members
// must no longer be touched.
NewGroupViewModel::~NewGroupViewModel() { scope_.close(); }

void NewGroupViewModel::setGroupName(const QString& text) {
    if (text == groupName_) return;
    groupName_ = text;
    Q_EMIT changed();
}

void NewGroupViewModel::setQuery(const QString& text) { search_.setQuery(text); }

QStringList NewGroupViewModel::selectedIds() const {
    QStringList ids;
    for (const Picked& p : picked_) ids << p.id;
    return ids;
}

// Rows keep the order of the search results, since toggle() takes a row's position as an index
// into those same results.
QVariantList NewGroupViewModel::rows() const {
    const QStringList selected = selectedIds();
    QVariantList out;
    for (const QJsonObject& row : search_.results()) {
        const QString id = pickRowText(row, "id");
        const QString username = pickRowText(row, "username");
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(id);
        out << QVariantMap{{"id", id},
                           {"username", username},
                           {"title", pickedName(pickRowText(row, "display_name"), username)},
                           {"subtitle", QStringLiteral("@") + username},
                           {"selected", selected.contains(id)},
                           {"initial", colorful_avatar::initialFor(username)},
                           {"avatarBackground", colours.background},
                           {"avatarForeground", colours.foreground}};
    }
    return out;
}

// Built from the picks and not from the search results, so a chip stays when the query changes.
QVariantList NewGroupViewModel::chips() const {
    QVariantList out;
    for (const Picked& p : picked_) out << QVariantMap{{"id", p.id}, {"title", pickedName(p.displayName, p.username)}};
    return out;
}

// Picks the person in that row, or drops them if already picked. An index outside the current
// results, such as one from a list that has since shrunk, is ignored.
void NewGroupViewModel::toggle(int index) {
    if (index < 0 || index >= search_.results().size()) return;
    const QJsonObject& row = search_.results().at(index);
    const QString id = pickRowText(row, "id");
    // Tested before the limit, so that a person can still be taken out when the list is full.
    if (selectedIds().contains(id)) {
        removeMember(id);
        return;
    }
    // With 49 others picked the maker is the 50th person, so a further pick is refused.
    if (picked_.size() >= kMaxOthers) {
        snacks_.show(QStringLiteral("Group limit is 50 people (including you)."));
        return;
    }
    // The names are copied into the pick because the result row goes away with the next search.
    picked_ << Picked{id, pickRowText(row, "display_name"), pickRowText(row, "username")};
    Q_EMIT changed();
}

void NewGroupViewModel::removeMember(const QString& userId) {
    const auto before = picked_.size();
    picked_.removeIf([&userId](const Picked& p) { return p.id == userId; });
    // Comparing sizes keeps an unknown id from sending a change signal.
    if (picked_.size() != before) Q_EMIT changed();
}

void NewGroupViewModel::create() {
    if (creating_) return;
    core::start(createGroup(), QStringLiteral("new group create"));
}

// Validates the input, then creates and keys the group, sends the notice, refreshes the lists and
// opens the chat. The flag set before the first wait turns away a second call, and the paths that
// end with the screen alive clear it again.
QCoro::Task<> NewGroupViewModel::createGroup() {
    if (creating_) co_return;
    const QString name = groupName_.trimmed();
    if (name.isEmpty()) {
        snacks_.show(QStringLiteral("Enter a group name"));
        co_return;
    }
    if (picked_.isEmpty()) {
        snacks_.show(QStringLiteral("Add at least one member"));
        co_return;
    }
    // A second check behind the one in toggle(): 49 others pass, while 50 would make 51 people
    // with the maker.
    if (picked_.size() >= 50) {
        snacks_.show(QStringLiteral("A group can have at most 50 people including you. Remove some members."));
        co_return;
    }
    creating_ = true;
    Q_EMIT changed();
    const auto guard = scope_.guard();
    // The steps after the group exists run on copies: they finish even when the screen goes.
    const NewGroupActions actions = actions_;
    const std::shared_ptr<chat::GroupCreation> creation = creation_;
    const std::shared_ptr<QString> createdName = createdName_;
    const std::shared_ptr<QStringList> createdMembers = createdMembers_;
    const std::shared_ptr<chat::ChatSession> session = session_;
    // Local references let the code after a wait reach these without going through this; both
    // objects must outlive the coroutine, not just the screen.
    SnackBarHost& snacks = snacks_;
    Navigator& navigator = navigator_;
    // Whether the account that opened the screen is still the signed-in one.
    const auto ownAccount = [session] { return chat::ChatSession::stillCurrent(session); };
    // Read while no group exists yet. A retry after a refused key keeps the maker noted at the
    // first attempt, so the group is keyed for the one who made it.
    if (!creation->createdChatId()) *createdBy_ = actions.signedInUserId ? actions.signedInUserId() : std::nullopt;
    try {
        chat::ChatSession::requireStillCurrent(session);
        QString chatId;
        try {
            // The selection is read here, before any wait, so later picks do not affect this run.
            auto running = creation->run(name, selectedIds());
            chatId = co_await std::move(running);
        } catch (const chat::StateError& refused) {
            chat::Logger::warning(QStringLiteral("Group E2EE bootstrap refused: ") + QString::fromUtf8(refused.what()));
            // The flag is cleared even if the account has changed; the same creation object is
            // kept, so pressing create again resumes with the group already made.
            if (guard.alive()) {
                if (ownAccount()) snacks.show(kKeyRefusedText);
                creating_ = false;
                Q_EMIT changed();
            }
            co_return;
        }
        // Repeated after each long wait, as the account may have switched meanwhile; a failure
        // here goes to the outer handler and skips the remaining steps.
        chat::ChatSession::requireStillCurrent(session);
        try {
            // Uses the members recorded at creation, not the current picks, which may differ on a
            // retry. The notice is best effort: a failure is logged and the group still opens.
            auto noticing = actions.sendAddedNotice(*createdMembers, chatId);
            co_await std::move(noticing);
            if (ownAccount() && actions.refreshMessages) actions.refreshMessages(chatId);
        } catch (...) {
            chat::Logger::warning(QStringLiteral("Group creation member notice failed: ") + core::currentExceptionText());
        }
        chat::ChatSession::requireStillCurrent(session);
        // Comes before the guard check so that the chat list shows the new group even when the
        // screen has been left.
        if (actions.refreshChats) actions.refreshChats();
        if (!guard.alive()) co_return;
        creating_ = false;
        Q_EMIT changed();
        // Falls back to the typed, trimmed name when the server returned none.
        const QString shown = createdName->isEmpty() ? name : *createdName;
        actions.opener.open(navigator, ChatToOpen{chatId, shown, QString(), false, true}, true);
    } catch (...) {
        const QString error = core::currentExceptionText();
        chat::Logger::error(QStringLiteral("Create group failed: ") + error);
        // The failure is already logged at this point; with the screen gone there is no flag left
        // to reset.
        if (!guard.alive()) co_return;
        // The next account signed in is told nothing of the last one's group.
        if (ownAccount()) snacks.show(QStringLiteral("Could not create group: ") + error);
        creating_ = false;
        Q_EMIT changed();
    }
}

}  // namespace velm::app
