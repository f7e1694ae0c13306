#include "velm_rodavuz/screens/chat/forward_sheet.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/friendship/user_search.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/services/avatar_sync_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QSet>
#include <QVariantMap>

#include <algorithm>

namespace velm::app {

namespace {

QString fieldOf(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

QString personLabel(const QJsonObject& row) {
    const QString name = fieldOf(row, "display_name").trimmed();
    if (!name.isEmpty()) return name;
    return QStringLiteral("@") + fieldOf(row, "username");
}

std::vector<std::pair<chat::Chat, QString>> sessionConversations() {
    std::vector<std::pair<chat::Chat, QString>> out;
    auto session = chat::ChatSession::current();
    if (!session) return out;
    const QString own = session->account().owner();
    chat::DatabaseService& db = chat::DatabaseService::instance();
    for (const chat::Chat& c : db.getAllChats()) {
        QString label;
        if (c.id == own) label = QStringLiteral("my notes");
        else if (c.type == QLatin1String("group")) label = c.name.value_or(QString());
        else if (c.participantId)
            if (auto user = db.getUserById(*c.participantId)) label = chat_screen::labelOf(*user);
        if (label.isEmpty()) label = c.name.value_or(QStringLiteral("Unknown"));
        out.emplace_back(c, label);
    }
    return out;
}

QCoro::Task<QList<QJsonObject>> peopleOnServer(QString text) {
    auto finding = chat::user_search::findByExactUsername(chat::direct_backend::client(), std::move(text));
    QList<QJsonObject> rows = co_await std::move(finding);
    co_return rows;
}

QCoro::Task<QString> directChatThroughDatabase(QJsonObject person) {
    chat::DatabaseService& db = chat::DatabaseService::instance();
    const QString id = fieldOf(person, "id");
    db.upsertUser(personLabel(person), id, true, fieldOf(person, "username"));
    auto making = db.getOrCreateDirectChat(id);
    const chat::Chat chat = co_await std::move(making);
    co_return chat.id;
}

}  // namespace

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

ForwardSheetServices withDefaultForwardServices(ForwardSheetServices s) {
    if (!s.conversations) s.conversations = sessionConversations;
    if (!s.currentUserId)
        s.currentUserId = []() -> std::optional<QString> {
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->account().owner();
        };
    if (!s.findPeople) s.findPeople = peopleOnServer;
    if (!s.directChatWith) s.directChatWith = directChatThroughDatabase;
    if (!s.syncAvatars) s.syncAvatars = AvatarSyncService::startSyncFor;
    return s;
}

std::vector<std::pair<chat::Chat, QString>> pickableConversations(const ForwardSheetServices& services) {
    std::vector<std::pair<chat::Chat, QString>> chats = services.conversations();
    std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) {
        const qint64 at = a.first.lastMessageAt ? a.first.lastMessageAt->microsecondsSinceEpoch() : 0;
        const qint64 bt = b.first.lastMessageAt ? b.first.lastMessageAt->microsecondsSinceEpoch() : 0;
        return at > bt;
    });
    if (const std::optional<QString> own = services.currentUserId()) {
        auto notes = std::find_if(chats.begin(), chats.end(), [&](const auto& c) { return c.first.id == *own; });
        if (notes != chats.end()) std::rotate(chats.begin(), notes, notes + 1);
    }
    return chats;
}

ForwardSheet::ForwardSheet(ForwardSheetServices services, SnackBarHost& snacks, QObject* parent)
    : QObject(parent), services_(withDefaultForwardServices(std::move(services))), snacks_(snacks) {}

ForwardSheet::~ForwardSheet() = default;

void ForwardSheet::show(bool showViewOnceToggle, OnForward onForward) {
    ++opening_;
    onForward_ = std::move(onForward);
    chats_ = pickableConversations(services_);
    selected_.clear();
    picked_.clear();
    results_.clear();
    query_.clear();
    searching_ = false;
    showViewOnceToggle_ = showViewOnceToggle;
    viewOnce_ = false;
    forwarding_ = false;
    showingAll_ = false;
    open_ = true;
    Q_EMIT changed();
}

void ForwardSheet::dismiss() {
    if (!open_) return;
    ++opening_;
    open_ = false;
    onForward_ = nullptr;
    Q_EMIT changed();
}

QVariantList ForwardSheet::conversationRows() const {
    QVariantList out;
    int kept = 0;
    for (const auto& [chat, label] : chats_) {
        if (query_.isEmpty() && !showingAll_ && kept >= kShortList) break;
        ++kept;
        if (!query_.isEmpty() && !label.toLower().contains(query_)) continue;
        out << QVariantMap{{"id", chat.id}, {"title", label}, {"selected", selected_.contains(chat.id)},
                           {"isGroup", chat.type == QLatin1String("group")}};
    }
    return out;
}

QVariantList ForwardSheet::peopleRows() const {
    QVariantList out;
    for (int i = 0; i < results_.size(); ++i)
        out << QVariantMap{{"index", i}, {"name", personLabel(results_[i])}, {"username", fieldOf(results_[i], "username")}};
    return out;
}

QVariantList ForwardSheet::chipRows() const {
    QVariantList out;
    for (const auto& [chat, label] : chats_)
        if (selected_.contains(chat.id)) out << QVariantMap{{"key", chat.id}, {"label", label}, {"person", false}};
    for (const QJsonObject& p : picked_)
        out << QVariantMap{{"key", fieldOf(p, "id")}, {"label", personLabel(p)}, {"person", true}};
    return out;
}

void ForwardSheet::setQuery(const QString& typed) {
    query_ = typed.toLower();
    ++searchGeneration_;
    if (typed.size() < 2) {
        results_.clear();
        searching_ = false;
    } else {
        searching_ = true;
        core::start(search(QPointer<ForwardSheet>(this), typed, searchGeneration_), QStringLiteral("forward people search"));
    }
    Q_EMIT changed();
}

QCoro::Task<> ForwardSheet::search(QPointer<ForwardSheet> self, QString typed, int generation) {
    QList<QJsonObject> rows;
    try {
        auto finding = self->services_.findPeople(typed);
        rows = co_await std::move(finding);
    } catch (...) {
        rows.clear();
    }
    if (!self || generation != self->searchGeneration_) co_return;
    self->results_ = rows;
    self->searching_ = false;
    Q_EMIT self->changed();
    QStringList ids;
    for (const QJsonObject& person : rows)
        if (const QString id = fieldOf(person, "id"); !id.isEmpty()) ids << id;
    if (self) self->services_.syncAvatars(ids);
}

void ForwardSheet::toggleConversation(const QString& chatId) {
    if (selected_.contains(chatId)) selected_.removeAll(chatId);
    else selected_ << chatId;
    Q_EMIT changed();
}

void ForwardSheet::pickPerson(int resultIndex) {
    if (resultIndex < 0 || resultIndex >= results_.size()) return;
    const QJsonObject person = results_[resultIndex];
    const QString id = fieldOf(person, "id");
    if (std::none_of(picked_.begin(), picked_.end(), [&](const QJsonObject& p) { return fieldOf(p, "id") == id; }))
        picked_ << person;
    query_.clear();
    results_.clear();
    ++searchGeneration_;
    searching_ = false;
    Q_EMIT changed();
}

void ForwardSheet::removePerson(const QString& userId) {
    picked_.erase(std::remove_if(picked_.begin(), picked_.end(), [&](const QJsonObject& p) { return fieldOf(p, "id") == userId; }),
                  picked_.end());
    Q_EMIT changed();
}

void ForwardSheet::forward(const QString& caption) {
    if ((selected_.isEmpty() && picked_.isEmpty()) || forwarding_) return;
    forwarding_ = true;
    Q_EMIT changed();
    core::start(forwardSteps(QPointer<ForwardSheet>(this), caption, opening_), QStringLiteral("forward sheet"));
}

QCoro::Task<> ForwardSheet::forwardSteps(QPointer<ForwardSheet> self, QString caption, int opening) {
    const QStringList picked = self->selected_;
    const QList<QJsonObject> people = self->picked_;
    auto directChat = self->services_.directChatWith;
    QStringList personChats;
    QString error;
    try {
        for (const QJsonObject& person : people) {
            auto making = directChat(person);
            personChats << co_await std::move(making);
        }
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!self || !self->open_ || opening != self->opening_) co_return;
    if (!error.isEmpty()) {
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
    OnForward onForward = std::move(self->onForward_);
    self->dismiss();
    if (onForward) onForward(std::move(request));
}

}  // namespace velm::app
