#include "velm_rodavuz/screens/chat/announcements_banner.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

AnnouncementsBanner::AnnouncementsBanner(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

AnnouncementsBanner::~AnnouncementsBanner() = default;

void AnnouncementsBanner::follow(const std::optional<QString>& groupConversationId) {
    if (groupConversationId == following_) return;
    following_ = groupConversationId;
    query_.reset();
    if (!following_ || !chat::ChatSession::current()) {
        setAnnouncements({});
        return;
    }
    try {
        query_ = chat::DatabaseService::instance().watchAnnouncements(*following_);
    } catch (...) {
        Logger::warning(QStringLiteral("Announcements banner: ") + core::currentExceptionText());
        setAnnouncements({});
        return;
    }
    auto* query = query_.get();
    connect(query, &chat::LiveQueryBase::changed, this, [this, query]() {
        if (query_.get() == query) setAnnouncements(query->value());
    });
    setAnnouncements(query_->value());
}

void AnnouncementsBanner::setAnnouncements(std::vector<chat::Message> announcements) {
    stored_ = std::move(announcements);
    if (!stored_.empty() && !tick_.isActive())
        tick_ = core::clock().startTimer(kRefilterMs, true, [this]() { refilter(); });
    refilter();
}

void AnnouncementsBanner::refilter() {
    const core::DateTime cutoff = core::DateTime::now().addSeconds(-kActiveSeconds);
    std::vector<chat::Message> active;
    for (const chat::Message& m : stored_)
        if (cutoff.isBefore(m.createdAt)) active.push_back(m);
    rows_ = std::move(active);
    Q_EMIT changed();
}

QString AnnouncementsBanner::text() const {
    if (rows_.empty()) return {};
    const QString shown = chat::mention_parser::stripMentionMarkup(rows_.front().content.value_or(QString()).trimmed(), {});
    return shown.isEmpty() ? QStringLiteral("Announcement") : shown;
}

QString AnnouncementsBanner::moreText() const {
    if (rows_.size() < 2) return {};
    return QStringLiteral("+") + QString::number(rows_.size() - 1) + QStringLiteral(" more");
}

std::optional<QString> AnnouncementsBanner::currentId() const {
    if (rows_.empty()) return std::nullopt;
    return rows_.front().id;
}

void AnnouncementsBanner::open() {
    if (const auto id = currentId(); id && hooks_.open) hooks_.open(*id);
}

void AnnouncementsBanner::showAdminMenu() {
    if (!canDismiss()) return;
    menuFor_ = currentId();
    Q_EMIT changed();
}

void AnnouncementsBanner::dismissFromMenu() {
    const std::optional<QString> chosen = menuFor_;
    closeAdminMenu();
    if (chosen && hooks_.dismiss) hooks_.dismiss(*chosen);
}

void AnnouncementsBanner::closeAdminMenu() {
    if (!menuFor_) return;
    menuFor_.reset();
    Q_EMIT changed();
}

QCoro::Task<> dismissAnnouncementAndTell(std::function<QCoro::Task<bool>(QString)> dismiss, QString messageId,
                                         QPointer<SnackBarHost> snacks) {
    bool dismissed = false;
    try {
        auto dismissing = dismiss(messageId);
        dismissed = co_await std::move(dismissing);
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to dismiss announcement: ") + core::currentExceptionText());
    }
    if (!snacks) co_return;
    snacks->show(dismissed ? QStringLiteral("Announcement dismissed — the message stays in the chat")
                           : QStringLiteral("Could not dismiss the announcement. Try again."),
                 2000);
}

}  // namespace velm::app
