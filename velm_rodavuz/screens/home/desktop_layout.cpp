#include "velm_rodavuz/screens/home/desktop_layout.h"

#include "velm_chat/providers/database_provider.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QPointer>

#include <algorithm>

namespace velm::app {

const core::Provider<std::optional<QString>> selectedChatIdProvider(
    [](const core::ProviderRef&) { return std::optional<QString>(); });

struct DesktopLayout::Entry {
    QString key;
    ChatViewConfig config;
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    ScreenInstance view;

    ~Entry() {
        // The view may still be drawn this frame.
        if (owner) owner.release()->deleteLater();
    }
};

namespace {

std::optional<QString> given(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    return text;
}

QVariantMap arguments(const ChatViewConfig& config) {
    QVariantMap out{{"displayName", config.displayName},
                    {"isGroup", config.isGroup},
                    {"isNoteToSelf", config.isNoteToSelf},
                    {"initiallyBlocked", false}};
    if (config.chatId) out.insert(QStringLiteral("chatId"), *config.chatId);
    if (config.peerId) out.insert(QStringLiteral("peerId"), *config.peerId);
    if (config.groupId) out.insert(QStringLiteral("groupId"), *config.groupId);
    return out;
}

}  // namespace

DesktopLayout::DesktopLayout(core::ProviderScope* scope, QObject* parent)
    : QObject(parent), scope_(scope), listOwner_(std::make_unique<QObject>()) {
    const ScreenInstance listView = ScreenRegistry::create(
        ScreenRequest{QStringLiteral("ChatListScreen"),
                      QVariantMap{{"mode", "desktop"}, {"layout", QVariant::fromValue<QObject*>(this)}}, {}},
        listOwner_.get());
    list_ = {{"source", listView.source}, {"model", QVariant::fromValue(listView.model)}};
    if (scope_) {
        pending_ = scope_->listen(chat::pendingChatSelectionProvider);
        pending_.onChange([this]() { checkPendingChatSelection(); });
        // A selection asked for before the split view existed opens after the first frame.
        QPointer<DesktopLayout> self(this);
        FrameScheduler::instance().afterNextFrame([self]() {
            if (self) self->checkPendingChatSelection();
        });
    }
}

DesktopLayout::~DesktopLayout() = default;

DesktopLayout::Entry* DesktopLayout::find(const QString& key) const {
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e->key == key; });
    return it == cache_.end() ? nullptr : it->get();
}

void DesktopLayout::touch(const QString& key) {
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e->key == key; });
    if (it != cache_.end() && it != cache_.begin()) cache_.splice(cache_.begin(), cache_, it);
}

void DesktopLayout::evict() {
    // The selected view is the first entry and is never dropped.
    while (int(cache_.size()) > kMaxCachedViews) cache_.pop_back();
}

void DesktopLayout::onChatSelected(const QString& chatId, const QString& contactId, const QString& contactName,
                                   bool isGroup, bool isNoteToSelf, const QString& messageId) {
    select(chatId, contactId, contactName, isGroup, isNoteToSelf, {}, messageId);
}

void DesktopLayout::select(const QString& chatId, const QString& contactId, const QString& contactName, bool isGroup,
                           bool isNoteToSelf, const QVariantMap& shared, const QString& messageId) {
    const std::optional<QString> chat = given(chatId);
    const std::optional<QString> contact = given(contactId);
    if (!chat && !contact) return;
    const QString key = chat ? *chat : QStringLiteral("contact_") + *contact;

    if (chat && contact && !find(key)) {
        // The contact's view, opened before the chat existed, becomes this chat's view.
        if (Entry* early = find(QStringLiteral("contact_") + *contact)) {
            early->key = key;
            early->config.chatId = chat;
        }
    }
    if (!shared.isEmpty()) cache_.remove_if([&](const auto& e) { return e->key == key; });
    selectedKey_ = key;
    selectedName_ = contactName;
    selectedContactId_ = contact;
    if (Entry* open = find(key)) {
        touch(key);
        // An open view has long passed its opening: it goes to the message as the in-chat jump does.
        if (!messageId.isEmpty() && open->view.model)
            QMetaObject::invokeMethod(open->view.model, "scrollToMessage", Q_ARG(QString, messageId));
    } else {
        auto entry = std::make_unique<Entry>();
        entry->key = key;
        entry->config = ChatViewConfig{contactName, chat, contact, isGroup ? chat : std::nullopt, isGroup, isNoteToSelf};
        QVariantMap args = arguments(entry->config);
        args.insert(QStringLiteral("viewKey"), QStringLiteral("chat_") + key);
        if (!messageId.isEmpty()) args.insert(QStringLiteral("scrollToMessageId"), messageId);
        args.insert(shared);
        entry->view = ScreenRegistry::create(ScreenRequest{QStringLiteral("ChatScreen"), args, {}}, entry->owner.get());
        // A screen that creates the contact's conversation tells it, so its view moves to the chat.
        QObject* model = entry->view.model;
        if (model && model->metaObject()->indexOfSignal("conversationCreated(QString,QString)") >= 0) {
            connect(model, SIGNAL(conversationCreated(QString,QString)), this, SLOT(chatIdResolved(QString,QString)));
        }
        cache_.push_front(std::move(entry));
        evict();
    }
    publishSelection();
    Q_EMIT changed();
}

void DesktopLayout::closeSelection() {
    if (!selectedKey_) return;
    // The view stays cached, so opening the chat again finds it as it was.
    selectedKey_.reset();
    selectedName_.reset();
    selectedContactId_.reset();
    publishSelection();
    Q_EMIT changed();
}

void DesktopLayout::chatIdResolved(const QString& contactId, const QString& chatId) {
    if (contactId.isEmpty() || chatId.isEmpty()) return;
    const QString early = QStringLiteral("contact_") + contactId;
    Entry* entry = find(early);
    if (!entry) return;
    if (find(chatId)) {
        // The chat already has a view of its own: the contact's goes.
        cache_.remove_if([&](const auto& e) { return e->key == early; });
    } else {
        entry->key = chatId;
        entry->config.chatId = chatId;
    }
    if (selectedKey_ == early) {
        selectedKey_ = chatId;
        touch(chatId);
        publishSelection();
    }
    Q_EMIT changed();
}

void DesktopLayout::checkPendingChatSelection() {
    if (!scope_) return;
    const std::optional<QVariantMap> pending = pending_.value();
    if (!pending) return;
    QVariantMap shared;
    for (auto it = pending->begin(); it != pending->end(); ++it)
        if (it.key().startsWith(QLatin1String("shared"))) shared.insert(it.key(), it.value());
    select(pending->value(QStringLiteral("chatId")).toString(), pending->value(QStringLiteral("contactId")).toString(),
           pending->value(QStringLiteral("contactName")).toString(),
           pending->value(QStringLiteral("isGroup")) == QVariant(true),
           pending->value(QStringLiteral("isNoteToSelf")) == QVariant(true), shared);
    core::setProviderValue(*scope_, chat::pendingChatSelectionProvider, std::optional<QVariantMap>());
}

void DesktopLayout::retire() {
    pending_.reset();
    scope_ = nullptr;
}

void DesktopLayout::publishSelection() {
    if (scope_) core::setProviderValue(*scope_, selectedChatIdProvider, selectedKey_);
}

bool DesktopLayout::hasSelection() const { return selectedKey_ && selectedName_ && find(*selectedKey_); }

QVariantMap DesktopLayout::current() const {
    if (!hasSelection()) return {};
    const Entry* entry = find(*selectedKey_);
    return {{"source", entry->view.source}, {"model", QVariant::fromValue(entry->view.model)}};
}

QVariantMap DesktopLayout::list() const { return list_; }

QStringList DesktopLayout::cachedKeys() const {
    QStringList keys;
    for (const auto& e : cache_) keys << e->key;
    return keys;
}

std::optional<ChatViewConfig> DesktopLayout::cachedConfig(const QString& key) const {
    const Entry* entry = find(key);
    if (!entry) return std::nullopt;
    return entry->config;
}

QObject* DesktopLayout::cachedView(const QString& key) const {
    const Entry* entry = find(key);
    return entry ? entry->view.model : nullptr;
}

}  // namespace velm::app
