#include "velm_rodavuz/screens/home/home_sections.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_rodavuz/screens/conversations/avatar_sheet_wiring.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/logger.h"

#include "velm_chat/database/live_query.h"

#include <QHash>
#include <QPointer>

namespace velm::app {

namespace {

const QUrl kChatListSection(QStringLiteral("qrc:/velm/qml/conversations/ChatListSection.qml"));

// One live flag per chat asked about, made in the session now open: a row reads the last
// answer, and the list redraws when a flag changes rather than asking on every redraw.
struct UnreadMentions {
    std::weak_ptr<chat::ChatSession> session;
    QHash<QString, std::shared_ptr<chat::LiveQuery<bool>>> live;
    std::function<void()> redraw;

    bool has(const QString& chatId) {
        const std::shared_ptr<chat::ChatSession> current = chat::ChatSession::current();
        if (!current) return false;
        if (session.lock() != current) {
            live.clear();
            session = current;
        }
        if (auto found = live.constFind(chatId); found != live.cend()) return (*found)->value();
        try {
            const QString me = current->account().owner();
            // A closed database stops the query before it asks (the flag keeps its value).
            std::shared_ptr<chat::LiveQuery<bool>> flag = current->db().watch<bool>(
                {QStringLiteral("messages"), QStringLiteral("chats")}, [chatId, me](chat::ChatDatabase&) {
                    try {
                        return chat::DatabaseService::instance().chatHasUnreadMention(chatId, me);
                    } catch (const std::exception& e) {
                        Logger::warning(QStringLiteral("CHAT LIST: unread mention check failed: ") +
                                        QString::fromUtf8(e.what()));
                        return false;
                    }
                });
            std::function<void()> onChange = redraw;
            QObject::connect(flag.get(), &chat::LiveQueryBase::changed, [onChange]() {
                if (onChange) onChange();
            });
            live.insert(chatId, flag);
            return flag->value();
        } catch (const std::exception& e) {
            Logger::warning(QStringLiteral("CHAT LIST: unread mention watch failed: ") + QString::fromUtf8(e.what()));
            return false;
        }
    }
};

}  // namespace

ChatListSources liveChatListSources(std::function<void()> redraw) {
    ChatListSources sources;
    auto mentions = std::make_shared<UnreadMentions>();
    mentions->redraw = std::move(redraw);
    sources.draftFor = [](const QString& chatId) { return DraftService::instance().getDraft(chatId); };
    sources.hasUnreadMention = [mentions](const QString& chatId) { return mentions->has(chatId); };
    sources.isUserBlocked = chat::BlockService::isUserBlockedCached;
    sources.isMessagesBlocked = chat::BlockService::isMessagesBlockedCached;
    sources.friendshipLoaded = [] { return chat::FriendshipService::isLoaded(); };
    sources.friendCount = [] { return int(chat::FriendshipService::acceptedFriendIds().size()); };
    avatar_sheet_wiring::addFriendshipHooks(sources.avatarActions);
    return sources;
}

void redrawOnSourceChanges(ChatListScreenState& state) {
    QObject::connect(&chat::FriendshipService::cacheVersion(), &chat::VersionNotifier::changed, &state,
                     &ChatListScreenState::sourcesChanged);
    QObject::connect(&DraftService::instance(), &DraftService::draftsChanged, &state,
                     &ChatListScreenState::sourcesChanged);
    QObject::connect(&chat::BlockService::blockCacheVersion(), &chat::VersionNotifier::changed, &state,
                     &ChatListScreenState::sourcesChanged);
}

void defineChatListSection(core::ProviderScope& scope, std::function<Navigator&()> navigator,
                           std::function<SnackBarHost&()> snackBars, std::function<DialogService&()> dialogs,
                           WindowLifecycle* lifecycle) {
    QPointer<WindowLifecycle> watched(lifecycle);
    ScreenRegistry::define(QStringLiteral("ChatListScreen"), [&scope, navigator, snackBars, dialogs, watched](
                                                                 const ScreenRequest& request, QObject* parent) {
        ChatListScreenConfig config;
        config.isDesktop = request.arguments.value(QStringLiteral("mode")).toString() == QStringLiteral("desktop");
        if (config.isDesktop) {
            // The split view that asked for the list takes its selections.
            QPointer<DesktopLayout> layout(
                qobject_cast<DesktopLayout*>(request.arguments.value(QStringLiteral("layout")).value<QObject*>()));
            config.onChatSelected = [layout](const QVariantMap& chosen) {
                if (!layout) return;
                layout->onChatSelected(chosen.value(QStringLiteral("chatId")).toString(),
                                       chosen.value(QStringLiteral("contactId")).toString(),
                                       chosen.value(QStringLiteral("contactName")).toString(),
                                       chosen.value(QStringLiteral("isGroup")).toBool(),
                                       chosen.value(QStringLiteral("isNoteToSelf")).toBool(),
                                       chosen.value(QStringLiteral("scrollToMessageId")).toString());
            };
        }
        QPointer<DesktopLayout> layout(
            qobject_cast<DesktopLayout*>(request.arguments.value(QStringLiteral("layout")).value<QObject*>()));
        auto redrawn = std::make_shared<QPointer<ChatListScreenState>>();
        ChatListSources sources = liveChatListSources([redrawn]() {
            if (*redrawn) (*redrawn)->sourcesChanged();
        });
        if (snackBars)
            sources.showSnack = [snacks = &snackBars()](const QString& text, qint64 durationMs) {
                snacks->show(text, durationMs);
            };
        if (snackBars) sources.snackBars = [snackBars]() -> SnackBarHost* { return &snackBars(); };
        if (dialogs) sources.dialogs = [dialogs]() -> DialogService* { return &dialogs(); };
        if (snackBars)
            sources.avatarActions.openProfile = [navigator, snackBars, dialogs,
                                                 &scope](const ChatAvatarActionsSheet::Opening& o) {
                avatar_sheet_wiring::openContactInfo({navigator, snackBars, dialogs, &scope},
                                                     o.contactId.value_or(QString()), o.displayName, o.conversationId);
            };
        auto* state = new ChatListScreenState(scope, navigator(), std::move(config), std::move(sources), parent);
        *redrawn = state;
        redrawOnSourceChanges(*state);
        if (watched)
            QObject::connect(watched, &WindowLifecycle::stateChanged, state, [state](AppLifecycleState now) {
                if (now == AppLifecycleState::resumed) state->appResumed();
            });
        if (layout) {
            // The open conversation's row is drawn selected.
            QObject::connect(layout, &DesktopLayout::changed, state, [layout, state]() {
                if (!layout) return;
                const std::optional<QString>& key = layout->selectedKey();
                const bool pending = key && key->startsWith(QLatin1String("contact_"));
                state->setSelection(key, pending ? std::optional<QString>(layout->selectedNameText()) : std::nullopt,
                                    pending ? layout->selectedContactId() : std::nullopt);
            });
        }
        return ScreenInstance{kChatListSection, state};
    });
}

}  // namespace velm::app
