#include "velm_rodavuz/screens/calls/missed_call_badge.h"

#include "core/thread_context.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::app {

namespace {

struct BadgeSlot {
    MissedCallBadge badge;
};

}  // namespace

MissedCallBadge::MissedCallBadge(CurrentUser currentUser, Watch watch, QObject* parent)
    : QObject(parent),
      currentUser_(currentUser ? std::move(currentUser) : CurrentUser(chat::threadClientUserId)),
      watch_(watch ? std::move(watch) : Watch([] { return chat::DatabaseService::instance().watchCallEventMessages(); })) {}

MissedCallBadge& MissedCallBadge::instance() { return core::ThreadContext::local<BadgeSlot>().badge; }

std::optional<QString> MissedCallBadge::user() const { return currentUser_(); }

void MissedCallBadge::start() {
    if (started_) return;
    started_ = true;
    // Each account's database brings its own records and its own seen time.
    connect(&chat::ChatSession::revision(), &chat::SessionRevision::changed, this, [this](int) { bind(); });
    bind();
}

void MissedCallBadge::bind() {
    query_.reset();
    newestMissed_.reset();
    newestPerCaller_.clear();
    boundUser_ = user();
    lastSeen_.reset();
    if (boundUser_) {
        const std::optional<QString> stored = platform::Preferences::instance().getString(lastSeenKey(*boundUser_));
        if (stored) lastSeen_ = core::DateTime::tryParse(*stored);
    }
    try {
        query_ = watch_();
    } catch (...) {
        setHasUnseen(false);
        return;
    }
    chat::LiveQueryBase* q = query_.get();
    connect(q, &chat::LiveQueryBase::changed, this, [this, q]() {
        if (query_.get() == q) recount(query_->value());
    });
    connect(q, &chat::LiveQueryBase::failed, this, [this, q](const QString&) {
        if (query_.get() == q) setHasUnseen(false);
    });
    recount(query_->value());
}

void MissedCallBadge::recount(const std::vector<chat::Message>& records) {
    const std::optional<QString> me = user();
    if (!me || me != boundUser_) {
        setHasUnseen(false);
        return;
    }
    newestPerCaller_.clear();
    newestMissed_.reset();
    for (const chat::Message& m : records) {
        if (!m.content) continue;
        const QJsonObject o = QJsonDocument::fromJson(m.content->toUtf8()).object();
        const QJsonValue caller = o.value(QLatin1String("caller_id"));
        const QJsonValue callee = o.value(QLatin1String("callee_id"));
        const QJsonValue status = o.value(QLatin1String("status"));
        if (!caller.isString() || !callee.isString() || !status.isString()) continue;
        const QString st = status.toString();
        if (callee.toString() != *me || (st != u"missed" && st != u"cancelled" && st != u"busy")) continue;
        if (!newestMissed_ || m.createdAt.isAfter(*newestMissed_)) newestMissed_ = m.createdAt;
        auto it = newestPerCaller_.find(caller.toString());
        if (it == newestPerCaller_.end() || m.createdAt.isAfter(*it)) newestPerCaller_.insert(caller.toString(), m.createdAt);
    }
    setHasUnseen(newestMissed_ && (!lastSeen_ || newestMissed_->isAfter(*lastSeen_)));
}

void MissedCallBadge::markSeen() {
    if (!newestMissed_) {
        setHasUnseen(false);
        return;
    }
    persistSeenAt(*newestMissed_);
}

void MissedCallBadge::markSeenForPeer(const QString& userId) {
    auto it = newestPerCaller_.constFind(userId);
    if (it == newestPerCaller_.constEnd()) return;
    if (lastSeen_ && !it->isAfter(*lastSeen_)) return;
    persistSeenAt(*it);
}

void MissedCallBadge::persistSeenAt(const core::DateTime& seen) {
    lastSeen_ = seen;
    // In UTC: a wall-clock text read back under another offset (a new zone, the autumn
    // hour) would name another instant and hide or relight calls.
    if (boundUser_) platform::Preferences::instance().setString(lastSeenKey(*boundUser_), seen.toUtc().toIso8601String());
    setHasUnseen(newestMissed_ && newestMissed_->isAfter(seen));
}

void MissedCallBadge::setHasUnseen(bool on) {
    if (hasUnseen_ == on) return;
    hasUnseen_ = on;
    Q_EMIT hasUnseenChanged(on);
}

}  // namespace velm::app
