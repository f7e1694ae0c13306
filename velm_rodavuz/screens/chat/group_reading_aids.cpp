#include "velm_rodavuz/screens/chat/group_reading_aids.h"

#include "core/async.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/group_sender_color.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::app {

using namespace chat_screen;

namespace {

bool isNoticeRow(const chat::Message& m) { return m.type == QLatin1String("system") || m.isSystemMessage; }

bool mentionsUser(const QString& mentions, const QString& ownId) {
    if (mentions.isEmpty() || mentions == QLatin1String("[]")) return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(mentions.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return false;
    for (const QJsonValue& v : doc.array()) {
        const QString id = v.isString() ? v.toString() : v.toVariant().toString();
        if (id == QLatin1String("all") || id == ownId) return true;
    }
    return false;
}

}  // namespace

std::optional<QString> findPendingMention(const std::vector<chat::Message>& newestFirst, const QString& ownId,
                                          const core::DateTime& lastOpened, const QSet<QString>& seen) {
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
        const chat::Message& m = *it;
        if (m.senderId == ownId || m.isDeleted || seen.contains(m.id)) continue;
        if (m.createdAt.microsecondsSinceEpoch() <= lastOpened.microsecondsSinceEpoch()) continue;
        if (mentionsUser(m.mentions, ownId)) return m.id;
    }
    return std::nullopt;
}

std::optional<SenderPill> floatingSenderPill(const std::vector<chat::ItemPosition>& positions,
                                             const std::vector<DisplayItem>& items, const std::optional<QString>& ownId,
                                             const QHash<QString, QString>& names, bool dark) {
    if (positions.empty() || items.empty()) return std::nullopt;
    int top = -1;
    for (const chat::ItemPosition& p : positions)
        if (p.itemTrailingEdge > 0 && p.itemLeadingEdge < 1) top = std::max(top, p.index);
    if (top <= 0 || top >= int(items.size())) return std::nullopt;
    const chat::Message& m = items[size_t(top)].primaryMessage();
    if ((ownId && m.senderId == *ownId) || isNoticeRow(m)) return std::nullopt;
    auto sameRun = [&](int row) {
        const chat::Message& o = items[size_t(row)].primaryMessage();
        return !isNoticeRow(o) && o.senderId == m.senderId;
    };
    const bool goesOnAbove = top + 1 < int(items.size()) && sameRun(top + 1);
    if (!goesOnAbove || !sameRun(top - 1)) return std::nullopt;
    const QString name = names.value(m.senderId).trimmed();
    if (name.isEmpty()) return std::nullopt;
    return SenderPill{name, group_sender_color::groupSenderAccentColor(m.senderId, dark)};
}

void GroupReadingAids::reset(std::optional<core::DateTime> lastOpened) {
    pending_.reset();
    seen_.clear();
    armed_ = false;
    armTimer_.cancel();
    lastOpened_ = lastOpened ? lastOpened : core::DateTime::fromMillisecondsSinceEpoch(0, true);
}

void GroupReadingAids::arm() {
    if (armed_) return;
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    armTimer_ = core::clock().singleShot(kArmDelayMs, [self, guard]() {
        if (!alive(self, guard) || self->aids_.armed_) return;
        self->aids_.armed_ = true;
        self->aids_.markVisibleSeen();
        if (self->currentChatId_) self->aids_.detect();
    });
}

void GroupReadingAids::detect() {
    // A window read around an older row lacks the newest rows the mentions are among: the
    // pending one stands until it is seen.
    if (!s_.window_.newestLoaded()) {
        if (!pending_ || !seen_.contains(*pending_)) return;
        pending_.reset();
        Q_EMIT s_.changed();
        return;
    }
    std::optional<QString> found;
    auto page = s_.page_ ? s_.page_.value() : nullptr;
    const std::optional<QString> own = s_.services_.currentUserId();
    if (s_.isGroupChat() && page && !page->state().messages->empty()) {
        if (!own || !lastOpened_) return;
        found = findPendingMention(*page->state().messages, *own, *lastOpened_, seen_);
    }
    if (found == pending_) return;
    pending_ = found;
    Q_EMIT s_.changed();
}

void GroupReadingAids::markVisibleSeen() {
    if (!armed_ || !s_.isGroupChat() || !s_.window_.model()) return;
    const auto& items = s_.window_.model()->displayItems;
    bool added = false;
    for (const chat::ItemPosition& p : s_.window_.positions) {
        if (!(p.itemLeadingEdge < 1 && p.itemTrailingEdge > 0) || p.index < 0 || p.index >= int(items.size())) continue;
        for (const chat::Message& m : items[size_t(p.index)].messages) {
            if (seen_.contains(m.id)) continue;
            seen_.insert(m.id);
            added = true;
        }
    }
    if (added && pending_) detect();
}

void GroupReadingAids::positionsChanged() {
    markVisibleSeen();
    updatePill();
}

void GroupReadingAids::updatePill() {
    std::optional<SenderPill> next;
    if (s_.isGroupChat() && s_.window_.model())
        next = floatingSenderPill(s_.window_.positions, s_.window_.model()->displayItems, s_.services_.currentUserId(),
                                  s_.membership_.groupSenderNames, s_.window_.isDark());
    if (next == pill_) return;
    pill_ = next;
    Q_EMIT s_.senderPillChanged();
}

void GroupReadingAids::jumpToPendingMention() {
    if (!pending_) return;
    const QString id = *pending_;
    seen_.insert(id);
    core::start(jumpSteps(QPointer<ChatScreenState>(&s_), id), QStringLiteral("jump to mention"));
}

QCoro::Task<> GroupReadingAids::jumpSteps(QPointer<ChatScreenState> self, QString messageId) {
    auto jumping = ChatScreenJump::run(self, std::move(messageId));
    co_await std::move(jumping);
    if (self && self->currentChatId_) self->aids_.detect();
}

void GroupReadingAids::handleMentionTap(const QString& userId) {
    if (userId.isEmpty() || userId == s_.services_.currentUserId().value_or(QString())) return;
    core::start(mentionTapSteps(QPointer<ChatScreenState>(&s_), userId), QStringLiteral("mention tap"));
}

QCoro::Task<> GroupReadingAids::mentionTapSteps(QPointer<ChatScreenState> self, QString userId) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    std::optional<chat::User> user;
    QString chatId;
    QString error;
    try {
        for (const chat::User& row : self->services_.usersByIds(QStringList{userId}))
            if (row.id == userId) user = row;
        auto creating = self->services_.createDirectChat(userId);
        chatId = co_await std::move(creating);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!error.isEmpty()) {
        Logger::error(QStringLiteral("Mention tap failed for ") + userId + QStringLiteral(": ") + error);
        if (alive(self, guard)) self->host_.snackBars.show(QStringLiteral("Could not open this contact."), 4000);
        co_return;
    }
    if (!alive(self, guard)) co_return;
    const QString username = user ? user->username.trimmed() : QString();
    QString label = user ? labelOf(*user) : QString();
    if (label.isEmpty()) label = !username.isEmpty() ? QStringLiteral("@") + username : memberLabel();
    ChatAvatarActionsSheet::Opening opening;
    opening.conversationId = chatId;
    opening.displayName = label;
    opening.contactId = userId;
    if (!username.isEmpty()) opening.username = username;
    self->avatarSheet_->show(std::move(opening));
}

}  // namespace velm::app
