#include "velm_rodavuz/screens/chat/announcement_detail_screen.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/utils/bidi_text_handler.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/services/dialog_service.h"

#include <QPointer>
#include <QVariantMap>

#include <algorithm>

namespace velm::app {

namespace {
constexpr qint64 kAnnouncementActiveMs = 24LL * 3600 * 1000;
constexpr qint64 kAnnouncementRefilterMs = 60 * 1000;
}  // namespace

AnnouncementDetailServices withDefaultAnnouncements(AnnouncementDetailServices s) {
    if (!s.watch)
        s.watch = [](const QString& id) { return chat::DatabaseService::instance().watchAnnouncements(id); };
    if (!s.senderLabel)
        s.senderLabel = [](const QString& userId) -> std::optional<QString> {
            if (!chat::ChatSession::current()) return std::nullopt;
            const auto user = chat::ChatSession::requireDb().getUserById(userId);
            if (!user) return std::nullopt;
            return chat::user_display_name::resolveRenderableUserLabel(user->displayName, user->username, user->nickname);
        };
    return s;
}

AnnouncementDetailScreen::AnnouncementDetailScreen(Input input, AnnouncementDetailServices services, QObject* parent)
    : QObject(parent), in_(std::move(input)), services_(withDefaultAnnouncements(std::move(services))) {}

AnnouncementDetailScreen::~AnnouncementDetailScreen() { screen_.close(); }

void AnnouncementDetailScreen::start() {
    // Announcements run out after a day, also while the pager is open.
    QPointer<AnnouncementDetailScreen> self(this);
    screen_.keep(core::Clock::instance().repeating(kAnnouncementRefilterMs, [self]() {
        if (self) self->filter();
    }));
    try {
        query_ = services_.watch(in_.conversationId);
    } catch (...) {
        setAnnouncements({});
        return;
    }
    auto* query = query_.get();
    connect(query, &chat::LiveQueryBase::changed, this, [this, query]() {
        if (query_.get() == query) setAnnouncements(query->value());
    });
    setAnnouncements(query_->value());
}

void AnnouncementDetailScreen::setAnnouncements(std::vector<chat::Message> rows) {
    stored_ = std::move(rows);
    filter();
}

void AnnouncementDetailScreen::filter() {
    const core::DateTime now = core::DateTime::nowUtc();
    active_.clear();
    for (const chat::Message& m : stored_)
        if (m.isAnnouncement && !m.isDeleted && now.differenceMs(m.createdAt) < kAnnouncementActiveMs) active_.push_back(m);
    if (!placed_ && !active_.empty()) {
        placed_ = true;
        index_ = 0;
        for (size_t i = 0; i < active_.size(); ++i)
            if (active_[i].id == in_.tappedId) index_ = int(i);
    }
    if (!active_.empty() && index_ >= int(active_.size())) index_ = int(active_.size()) - 1;
    Q_EMIT changed();
    Q_EMIT indexChanged();
}

void AnnouncementDetailScreen::setCurrentIndex(int index) {
    if (index < 0 || index >= int(active_.size()) || index == index_) return;
    index_ = index;
    Q_EMIT indexChanged();
}

QString AnnouncementDetailScreen::formatPostedAt(const core::DateTime& createdAt) {
    const core::DateTime t = createdAt.toLocal();
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(t.year())
        .arg(t.month(), 2, 10, QLatin1Char('0'))
        .arg(t.day(), 2, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

QVariantList AnnouncementDetailScreen::pages() const {
    QVariantList out;
    for (const chat::Message& m : active_) {
        const QString text = chat::preview_text::shownContent(m).trimmed();
        // One's own row holds the name signed in with, which may be the bare username.
        const bool own = in_.currentUserId && !in_.currentUserId->isEmpty() && m.senderId == *in_.currentUserId;
        const QString sender =
            own ? QStringLiteral("You") : services_.senderLabel(m.senderId).value_or(QStringLiteral("Member"));
        out << QVariantMap{{"id", m.id},
                           {"caption", sender + QStringLiteral(" · ") + formatPostedAt(m.createdAt)},
                           {"text", text},
                           {"rightToLeft", chat::BidiTextHandler::getTextDirection(text) == chat::TextDirection::rtl}};
    }
    return out;
}

void AnnouncementDetailScreen::goToMessage(int index) {
    if (index < 0 || index >= int(active_.size())) return;
    const QString id = active_[size_t(index)].id;
    auto go = in_.goToMessage;
    // The pager closes first; the chat then scrolls under it.
    if (in_.close) in_.close();
    if (go) go(id);
}

void AnnouncementDetailScreen::confirmDismiss() {
    core::start(confirmDismissSteps(), QStringLiteral("announcement dismiss"));
}

QCoro::Task<> AnnouncementDetailScreen::confirmDismissSteps() {
    if (!canDismiss() || index_ < 0 || index_ >= int(active_.size())) co_return;
    const std::vector<chat::Message> built = active_;
    const int index = index_;
    DialogService* dialogs = in_.dialogs ? in_.dialogs() : nullptr;
    if (!dialogs) co_return;
    const ScreenScope::Guard guard = screen_.guard();
    auto ask = dialogs->ask({QStringLiteral("Dismiss announcement?"),
                             QStringLiteral("This removes it from the announcement banner. The message itself stays in "
                                            "the chat history."),
                             {QStringLiteral("Cancel"), QStringLiteral("Dismiss")},
                             true,
                             {}});
    const std::optional<QString> answer = co_await std::move(ask);
    if (answer != QLatin1String("Dismiss") || !guard.alive()) co_return;
    in_.dismiss(built[size_t(index)]);
    if (built.size() <= 1 && in_.close) in_.close();
}

}  // namespace velm::app
