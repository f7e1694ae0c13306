#include "velm_rodavuz/screens/chat/in_chat_search.h"

#include "core/activity.h"
#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/chat_render_model.h"
#include "velm_rodavuz/screens/chat/search_sender_picker.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/group_sender_color.h"
#include "velm_rodavuz/utils/logger.h"

#include <QLocale>
#include <QVariantMap>

#include <algorithm>
#include <utility>

namespace velm::app {

namespace {

struct Kind {
    const char* type;
    const char* label;
    QStringList stored;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {{"text", "Text", {"text"}},
                                          {"image", "Photo", {"image"}},
                                          {"video", "Video", {"video"}},
                                          {"voice", "Voice", {"voice", "audio"}},
                                          {"document", "File", {"document"}}};
    return all;
}

const Kind* kindOf(const QString& type) {
    for (const Kind& k : kinds())
        if (type == QLatin1String(k.type)) return &k;
    return nullptr;
}

}  // namespace

InChatSearchServices withDefaultSearch(InChatSearchServices s) {
    if (!s.search)
        s.search = [](std::optional<QString> query, chat::MessageSearch filters) {
            if (!chat::ChatSession::current()) throw std::runtime_error("NoChatSession");
            return chat::DatabaseService::instance().searchMessages(std::move(query), std::move(filters));
        };
    if (!s.senderIds)
        s.senderIds = [](const QString& chatId) {
            if (!chat::ChatSession::current()) return QStringList{};
            return chat::DatabaseService::instance().distinctSenderIdsForConversation(chatId);
        };
    return s;
}

InChatSearch::InChatSearch(Context context, InChatSearchServices services, QObject* parent)
    : QObject(parent), context_(std::move(context)), services_(withDefaultSearch(std::move(services))),
      picker_(std::make_unique<SearchSenderPicker>(context_.avatars)), results_(std::make_unique<ChatMessageRows>()) {}

InChatSearch::~InChatSearch() = default;

QObject* InChatSearch::senderPickerObject() { return picker_.get(); }
QObject* InChatSearch::resultsObject() { return results_.get(); }

bool InChatSearch::filtersActive() const { return starredOnly_ || senderId_ || !types_.isEmpty() || day_; }

bool InChatSearch::hasWork() const {
    const std::optional<QString> chat = context_.chatId ? context_.chatId() : std::nullopt;
    return chat && (!query_.trimmed().isEmpty() || filtersActive());
}

QString InChatSearch::chipLabel(const QString& logicalType) {
    const Kind* k = kindOf(logicalType);
    return k ? QString::fromLatin1(k->label) : logicalType;
}

QVariantList InChatSearch::typeChips() {
    QVariantList out;
    for (const Kind& k : kinds())
        out << QVariantMap{{"type", QString::fromLatin1(k.type)}, {"label", QString::fromLatin1(k.label)}};
    return out;
}

QStringList InChatSearch::expandedTypes() const {
    QStringList out;
    for (const QString& t : types_)
        if (const Kind* k = kindOf(t))
            for (const QString& stored : k->stored)
                if (!out.contains(stored)) out << stored;
    return out;
}

QString InChatSearch::formatDay(const QDate& day) { return QLocale().toString(day, QStringLiteral("MMM d, yyyy")); }

QString InChatSearch::senderLabel(const QString& userId) const {
    const std::optional<QString> own = context_.ownId ? context_.ownId() : std::nullopt;
    if (own && *own == userId) return QStringLiteral("You");
    const QHash<QString, QString> names = context_.senderNames ? context_.senderNames() : QHash<QString, QString>{};
    if (auto it = names.constFind(userId); it != names.constEnd()) return *it;
    return context_.contactName;
}

QString InChatSearch::senderSubtitle() const { return senderId_ ? senderLabel(*senderId_) : QStringLiteral("Anyone"); }

QString InChatSearch::pillLabel() const {
    QStringList parts;
    if (starredOnly_) parts << QStringLiteral("Starred");
    if (senderId_) {
        QString label = senderLabel(*senderId_);
        if (label.size() > 14) label = label.left(13) + QStringLiteral("…");
        parts << label;
    }
    if (types_.size() > 2) parts << QString::number(types_.size()) + QStringLiteral(" types");
    else
        for (const QString& t : types_) parts << chipLabel(t);
    if (day_) parts << formatDay(*day_);
    return parts.join(QStringLiteral(" · "));
}

QString InChatSearch::matchCount() const {
    if (!hasWork()) return QString();
    if (rows_.empty()) return QStringLiteral("0 matches");
    return QString::number(rows_.size()) + (rows_.size() == 1 ? QStringLiteral(" match") : QStringLiteral(" matches"));
}

QString InChatSearch::emptyText() const {
    return hasWork() && rows_.empty() ? QStringLiteral("No matching messages") : QString();
}

QDate InChatSearch::calendarFirst() const { return QDate(core::DateTime::now().year() - 10, 1, 1); }
QDate InChatSearch::calendarLast() const { return QDate(core::DateTime::now().year() + 1, 12, 31); }
QDate InChatSearch::calendarStart() const {
    const core::DateTime now = core::DateTime::now();
    const QDate start = day_ ? *day_ : QDate(now.year(), now.month(), now.day());
    return std::clamp(start, calendarFirst(), calendarLast());
}

void InChatSearch::resetFields() {
    query_.clear();
    starredOnly_ = false;
    senderId_.reset();
    types_.clear();
    day_.reset();
    ++runId_;
    rows_.clear();
    highlight_.clear();
    results_->apply({});
    if (context_.reset) context_.reset();
}

void InChatSearch::enter() {
    resetFields();
    active_ = true;
    Q_EMIT changed();
    if (!context_.frames) return;
    QPointer<InChatSearch> self(this);
    context_.frames->afterNextFrame([self] {
        if (self && self->active_) Q_EMIT self->focusQuery(true);
    });
}

void InChatSearch::exit() {
    debounce_.cancel();
    picker_->dismiss();
    resetFields();
    active_ = false;
    Q_EMIT changed();
}

void InChatSearch::setQuery(const QString& text) {
    if (text == query_) return;
    query_ = text;
    schedule();
    Q_EMIT changed();
}

void InChatSearch::clearQuery() {
    query_.clear();
    schedule();
    Q_EMIT changed();
    Q_EMIT focusQuery(true);
}

void InChatSearch::setStarredOnly(bool on) {
    if (on == starredOnly_) return;
    starredOnly_ = on;
    schedule();
    Q_EMIT changed();
}

void InChatSearch::setType(const QString& logicalType, bool chosen) {
    if (!kindOf(logicalType) || chosen == types_.contains(logicalType)) return;
    if (chosen) types_ << logicalType;
    else types_.removeAll(logicalType);
    schedule();
    Q_EMIT changed();
}

void InChatSearch::setDay(const QDate& day) {
    if (!day.isValid()) return;
    day_ = day;
    schedule();
    Q_EMIT changed();
}

void InChatSearch::clearDay() {
    if (!day_) return;
    day_.reset();
    schedule();
    Q_EMIT changed();
}

void InChatSearch::clearFilters() {
    starredOnly_ = false;
    senderId_.reset();
    day_.reset();
    types_.clear();
    schedule();
    Q_EMIT changed();
}

void InChatSearch::setSender(const QString& userId) {
    if (userId.isEmpty()) senderId_.reset();
    else senderId_ = userId;
    schedule();
    Q_EMIT changed();
}

void InChatSearch::openSenderPicker() {
    const std::optional<QString> chat = context_.chatId ? context_.chatId() : std::nullopt;
    if (!chat) return;
    QStringList ids;
    try {
        ids = services_.senderIds(*chat);
    } catch (...) {
        Logger::error(QStringLiteral("Search failed: ") + core::currentExceptionText());
        return;
    }
    QPointer<InChatSearch> self(this);
    picker_->show(
        ids, senderId_,
        [self](const QString& id) { return self ? self->senderLabel(id) : id; },
        [self](const std::optional<QString>& picked) {
            if (self) self->setSender(picked.value_or(QString()));
        });
}

void InChatSearch::openHit(const QString& messageId) {
    const std::optional<QString> chat = context_.chatId ? context_.chatId() : std::nullopt;
    if (!active_ || messageId.isEmpty() || !chat || chat->isEmpty()) return;
    Q_EMIT focusQuery(false);
    exit();
    auto jump = context_.jumpTo;
    if (!jump) return;
    if (!context_.frames) {
        jump(messageId);
        return;
    }
    QPointer<InChatSearch> self(this);
    context_.frames->afterNextFrame([self, jump, messageId] {
        if (self) jump(messageId);
    });
}

void InChatSearch::schedule() {
    debounce_.cancel();
    if (!hasWork()) {
        clearResults();
        return;
    }
    if (!query_.trimmed().isEmpty()) {
        QPointer<InChatSearch> self(this);
        debounce_ = core::clock().singleShot(kDebounceMs, [self] {
            if (self) self->execute();
        });
        return;
    }
    execute();
}

void InChatSearch::clearResults() {
    ++runId_;
    if (rows_.empty() && highlight_.isEmpty() && results_->rowCount() == 0) return;
    showRows({}, QString());
}

void InChatSearch::execute() {
    const std::optional<QString> chat = context_.chatId ? context_.chatId() : std::nullopt;
    if (!active_ || !chat || !hasWork()) return;
    const QString text = query_.trimmed();
    chat::MessageSearch filters;
    filters.chatId = *chat;
    filters.starredOnly = starredOnly_;
    filters.senderId = senderId_;
    filters.types = expandedTypes();
    if (day_) filters.onLocalDay = core::DateTime::local(day_->year(), day_->month(), day_->day());
    core::start(QStringLiteral("in-chat search"), [&] {
        return run(QPointer<InChatSearch>(this), ++runId_, text.isEmpty() ? std::nullopt : std::optional(text),
                   std::move(filters));
    });
}

QCoro::Task<> InChatSearch::run(QPointer<InChatSearch> self, int runId, std::optional<QString> query,
                                chat::MessageSearch filters) {
    const QString chatId = filters.chatId.value_or(QString());
    std::vector<chat::Message> rows;
    try {
        auto search = self->services_.search(query, filters);
        rows = co_await std::move(search);
    } catch (...) {
        Logger::error(QStringLiteral("Search failed: ") + core::currentExceptionText());
        co_return;
    }
    // Only the newest run's answer is shown, and only while the same conversation is searched.
    if (!self || !self->active_ || runId != self->runId_) co_return;
    const std::optional<QString> now = self->context_.chatId ? self->context_.chatId() : std::nullopt;
    if (!now || *now != chatId) co_return;
    // A hit is a row of the open conversation, whatever the store answered.
    std::erase_if(rows, [&](const chat::Message& m) { return m.conversationId != chatId; });
    self->showRows(std::move(rows), query.value_or(QString()));
}

void InChatSearch::showRows(std::vector<chat::Message> rows, const QString& highlight) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const chat::Message& a, const chat::Message& b) { return a.sequenceNumber > b.sequenceNumber; });
    rows_ = std::move(rows);
    highlight_ = highlight;
    const BubbleTheme theme = context_.theme ? context_.theme() : BubbleTheme{};
    const bool group = context_.isGroup && context_.isGroup();
    const std::optional<QString> own = context_.ownId ? context_.ownId() : std::nullopt;
    const QHash<QString, QString> names =
        group && context_.senderNames ? context_.senderNames() : QHash<QString, QString>{};
    QPointer<InChatSearch> self(this);
    BubbleActions actions;
    // A press anywhere on a hit opens it; its menu does too.
    actions.openMenu = [self](const chat::Message& message, bool, QRectF, QSizeF, BubbleCorners) {
        if (self) self->openHit(message.id);
    };
    const QString generation = QString::number(++generation_);
    std::vector<ChatRowInput> inputs;
    const std::vector<DisplayItem> items = buildDisplayItems(rows_);
    inputs.reserve(items.size());
    QHash<QString, int> indexById;
    for (int i = int(rows_.size()) - 1; i >= 0; --i) indexById.insert(rows_[size_t(i)].id, i);
    // Only what a row needs is kept until the list draws it: 500 bubbles at once would hold
    // the keystroke for several frames.
    for (const DisplayItem& item : items) {
        const chat::Message& m = item.primaryMessage();
        MessageBubbleParams p;
        p.message = m;
        p.isMe = own && m.senderId == *own;
        p.isGroup = group;
        if (group && !p.isMe) p.senderName = names.value(m.senderId, QStringLiteral("Member"));
        p.currentUserId = own;
        p.mentionNames = names;
        p.groupSenderNames = names;
        p.searchQuery = highlight_;
        const bool system = m.type == QLatin1String("system") || m.isSystemMessage;
        if (group && !system) p.senderAccentColor = group_sender_color::groupSenderAccentColor(m.senderId, theme.dark);
        if (item.grouped) {
            p.runMessages.assign(item.messages.rbegin(), item.messages.rend());
            // A run found is drawn as in the conversation: its time, sender and star in one bar.
            p.useExternalGroupTimeBar = true;
        }
        for (const chat::Message& shown : item.messages)
            if (auto position = getMediaGroupPosition(shown, indexById.value(shown.id, -1), rows_))
                p.mediaGroupPositions.insert(shown.id, *position);
        inputs.push_back(ChatRowInput{QStringLiteral("sf_") + m.id, generation, QString(), false,
                                      [p = std::move(p), theme, actions]() -> QObject* {
                                          return new MessageBubbleViewModel(p, theme, actions, nullptr);
                                      }});
    }
    results_->apply(std::move(inputs));
    Q_EMIT changed();
}

}  // namespace velm::app
