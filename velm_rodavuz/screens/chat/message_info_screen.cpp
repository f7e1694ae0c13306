#include "velm_rodavuz/screens/chat/message_info_screen.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>
#include <stdexcept>

namespace velm::app {

namespace {

constexpr qint64 kInfoRefreshMs = 5000;

QString infoJsonTypeName(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("Null");
    case QJsonValue::Bool: return QStringLiteral("bool");
    case QJsonValue::Double: return QStringLiteral("double");
    case QJsonValue::String: return QStringLiteral("String");
    case QJsonValue::Array: return QStringLiteral("List");
    case QJsonValue::Object: return QStringLiteral("Map");
    default: return QStringLiteral("Null");
    }
}

QString infoTypeLabel(const QString& type) {
    if (type == QLatin1String("image")) return QStringLiteral("Image");
    if (type == QLatin1String("video")) return QStringLiteral("Video");
    if (type == QLatin1String("voice") || type == QLatin1String("audio")) return QStringLiteral("Voice message");
    if (type == QLatin1String("document")) return QStringLiteral("Document");
    return QStringLiteral("Message");
}

qint64 infoSortKey(const QJsonValue& v) {
    const auto t = message_info::parseTs(v);
    return t ? t->toMSecsSinceEpoch() : 0;
}

QString infoNameOf(const QJsonObject& r) {
    const QJsonValue v = r.value(QStringLiteral("display_name"));
    return v.isString() ? v.toString() : QString();
}

QString infoDateTimeText(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

}  // namespace

namespace {

QCoro::Task<QHash<QString, QString>> mentionLabelsLive(QStringList userIds) {
    QHash<QString, QString> labels;
    for (const chat::User& user : chat::DatabaseService::instance().getUsersByIds(userIds))
        if (const std::optional<QString> label =
                chat::user_display_name::resolveRenderableUserLabel(user.displayName, user.username, user.nickname))
            labels.insert(user.id, *label);
    QStringList missing;
    for (const QString& id : userIds)
        if (!labels.contains(id)) missing << id;
    if (missing.isEmpty()) co_return labels;
    std::vector<chat::profile_lookup::ProfileRow> rows;
    try {
        auto fetching = chat::profile_lookup::fetchProfiles(missing);
        rows = co_await std::move(fetching);
    } catch (...) {
        // The names found on this device stand.
    }
    for (const auto& row : rows) {
        const QString shown = row.displayName.trimmed();
        const QString username = row.username.trimmed();
        labels.insert(row.id, !shown.isEmpty() ? shown : !username.isEmpty() ? username : QStringLiteral("Member"));
    }
    co_return labels;
}

}  // namespace

MessageInfoServices withDefaultMessageInfo(MessageInfoServices s) {
    if (!s.localRow)
        s.localRow = [](const QString& id) { return chat::DatabaseService::instance().getMessageById(id); };
    if (!s.mentionLabels) s.mentionLabels = mentionLabelsLive;
    if (!s.deliveryInfo)
        s.deliveryInfo = [](QString id) -> QCoro::Task<QJsonValue> {
            const QJsonObject args{{"p_message_id", id}};
            auto call = supabase::SupabaseClient::instance().rpc(QStringLiteral("get_group_message_delivery_info"), args);
            QJsonValue answer = co_await std::move(call);
            co_return answer;
        };
    return s;
}

namespace message_info {

QJsonObject coerceRpcResultToMap(const QJsonValue& value) {
    if (value.isObject()) return value.toObject();
    if (value.isString()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) throw std::runtime_error("FormatException: " + error.errorString().toStdString());
        if (doc.isObject()) return doc.object();
        throw std::runtime_error(("get_group_message_delivery_info: expected map, got " +
                                  infoJsonTypeName(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue()))
                                     .toStdString());
    }
    throw std::runtime_error(("get_group_message_delivery_info: expected map, got " + infoJsonTypeName(value)).toStdString());
}

QList<QJsonObject> coerceRecipientsList(const QJsonValue& value) {
    QJsonArray list;
    if (value.isArray()) {
        list = value.toArray();
    } else if (value.isString()) {
        const QString text = value.toString().trimmed();
        if (text.isEmpty() || text == QLatin1String("null")) return {};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        if (!doc.isArray()) return {};
        list = doc.array();
    } else {
        return {};
    }
    QList<QJsonObject> out;
    for (const QJsonValue& e : list)
        if (e.isObject()) out << e.toObject();
    return out;
}

std::optional<QDateTime> parseTs(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined()) return std::nullopt;
    const QString text = value.isString() ? value.toString().trimmed() : value.toVariant().toString();
    if (text.isEmpty() || text == QLatin1String("null")) return std::nullopt;
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    // PostgreSQL writes "2026-01-02 10:00:00+00" with a blank.
    if (!t.isValid()) t = QDateTime::fromString(QString(text).replace(QLatin1Char(' '), QLatin1Char('T')), Qt::ISODateWithMs);
    if (!t.isValid()) return std::nullopt;
    return t;
}

bool hasInstant(const QJsonValue& value) { return parseTs(value).has_value(); }

QString fmt24h(const std::optional<QDateTime>& time) {
    if (!time || !time->isValid()) return QStringLiteral("—");
    return time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString friendlyMessageInfoLoadError(const QString& failure) {
    if (failure.contains(QLatin1String("Failed host lookup")) ||
        failure.contains(QLatin1String("No address associated with hostname")) ||
        failure.contains(QLatin1String("SocketException")) || failure.contains(QLatin1String("SocketFailure")))
        return QStringLiteral(
            "Could not reach the server (DNS or network unavailable). Tap Retry when you have a stable connection.");
    if (failure.contains(QLatin1String("TimeoutException")) || failure.contains(QLatin1String("timed out")) ||
        failure.contains(QLatin1String("Timeout")))
        return QStringLiteral("The request timed out. Tap Retry when the connection is stable.");
    if (failure.size() > 500) return failure.left(500) + QStringLiteral("…");
    return failure;
}

}  // namespace message_info

MessageInfoScreen::MessageInfoScreen(Input input, MessageInfoServices services, QObject* parent)
    : QObject(parent), in_(std::move(input)), services_(withDefaultMessageInfo(std::move(services))) {}

MessageInfoScreen::~MessageInfoScreen() { close(); }

void MessageInfoScreen::start() {
    session_ = chat::ChatSession::current();
    // A sign-out or an account switch ends the page's work: nothing more is read or shown.
    sessionWatch_ = connect(&chat::ChatSession::revision(), &chat::SessionRevision::changed, this, [this]() {
        if (!chat::ChatSession::stillCurrent(session_.lock())) close();
    });
    QPointer<MessageInfoScreen> self(this);
    timer_ = core::Clock::instance().repeating(kInfoRefreshMs, [self]() {
        if (self) core::start(self->loadSilently(), QStringLiteral("message info refresh"));
    });
    core::start(bootstrap(), QStringLiteral("message info"));
}

void MessageInfoScreen::close() {
    timer_.cancel();
    QObject::disconnect(sessionWatch_);
    screen_.close();
}

bool MessageInfoScreen::current(const ScreenScope::Guard& guard) const {
    if (!guard.alive()) return false;
    auto session = session_.lock();
    return session && session->isCurrent();
}

QCoro::Task<> MessageInfoScreen::bootstrap() {
    const ScreenScope::Guard guard = screen_.guard();
    if (!current(guard)) co_return;
    loading_ = true;
    loadError_.reset();
    serverError_.reset();
    Q_EMIT changed();
    std::optional<chat::Message> row;
    try {
        row = services_.localRow(in_.messageId);
    } catch (...) {
        loading_ = false;
        loadError_ = core::currentExceptionText();
        payload_.reset();
        bubble_.reset();
        Q_EMIT changed();
        co_return;
    }
    loading_ = false;
    setPayload({std::nullopt, std::move(row)});
    core::start(mergeRpcInBackground(), QStringLiteral("message info merge"));
}

QCoro::Task<> MessageInfoScreen::readServer(ServerRead how) {
    const ScreenScope::Guard guard = screen_.guard();
    if (!current(guard)) co_return;
    if (how.clearErrorFirst) {
        serverError_.reset();
        Q_EMIT changed();
    }
    try {
        auto call = services_.deliveryInfo(in_.messageId);
        const QJsonValue answer = co_await std::move(call);
        if (!current(guard)) co_return;
        std::optional<chat::Message> row = how.rereadRow ? services_.localRow(in_.messageId)
                                           : payload_   ? payload_->row
                                                        : std::nullopt;
        QJsonObject map = message_info::coerceRpcResultToMap(answer);
        serverError_.reset();
        if (how.rereadRow) loadError_.reset();
        setPayload({std::move(map), std::move(row)});
    } catch (...) {
        // A failed silent refresh leaves the page as it was.
        if (how.silent || !current(guard)) co_return;
        serverError_ = message_info::friendlyMessageInfoLoadError(core::currentExceptionText());
        Q_EMIT changed();
    }
}

QCoro::Task<> MessageInfoScreen::mergeRpcInBackground() { return readServer({}); }

QCoro::Task<> MessageInfoScreen::loadSilently() { return readServer({.rereadRow = true, .silent = true}); }

QCoro::Task<> MessageInfoScreen::refreshFromServer() { return readServer({.clearErrorFirst = true, .rereadRow = true}); }

QCoro::Task<> MessageInfoScreen::retryAfterServerRejected() { return readServer({.clearErrorFirst = true}); }

void MessageInfoScreen::retry() {
    if (bodyState() == QLatin1String("rejected"))
        core::start(retryAfterServerRejected(), QStringLiteral("message info retry"));
    else
        core::start(bootstrap(), QStringLiteral("message info retry"));
}

void MessageInfoScreen::retryMembers() { core::start(mergeRpcInBackground(), QStringLiteral("message info retry")); }

void MessageInfoScreen::refresh() { core::start(refreshFromServer(), QStringLiteral("message info refresh")); }

void MessageInfoScreen::setPayload(Payload payload) {
    const bool sameRow = payload_ && payload_->row && payload.row && payload_->row->id == payload.row->id &&
                         *payload_->row == *payload.row;
    payload_ = std::move(payload);
    if (!payload_->row) {
        bubble_.reset();
    } else if (!sameRow || !bubble_) {
        makeBubble();
    }
    Q_EMIT changed();
    const std::optional<chat::Message>& row = payload_->row;
    if (!row || !in_.isGroup || row->type != QLatin1String("text") || mentionsResolvedFor_ == row->id) return;
    QStringList ids;
    for (const QString& id : chat::mention_parser::mentionedUserIds(row->content.value_or(QString())))
        if (id != chat::mention_parser::kMentionAll && !ids.contains(id)) ids << id;
    if (ids.isEmpty()) return;
    mentionsResolvedFor_ = row->id;
    core::start(resolveMentions(QPointer<MessageInfoScreen>(this), row->id, ids), QStringLiteral("message info mentions"));
}

// The bubble as sent, with no callback of its own: the preview only shows.
void MessageInfoScreen::makeBubble() {
    MessageBubbleParams p;
    p.message = *payload_->row;
    p.isMe = true;
    p.isGroup = in_.isGroup;
    p.currentUserId = payload_->row->senderId;
    p.use24Hour = true;
    p.mentionNames = in_.mentionNames;
    bubble_ = std::make_unique<MessageBubbleViewModel>(std::move(p), in_.theme ? *in_.theme : BubbleTheme{},
                                                       BubbleActions{}, in_.snacks);
}

QCoro::Task<> MessageInfoScreen::resolveMentions(QPointer<MessageInfoScreen> self, QString messageId,
                                                 QStringList userIds) {
    const ScreenScope::Guard guard = self->screen_.guard();
    QHash<QString, QString> labels;
    try {
        auto resolving = self->services_.mentionLabels(userIds);
        labels = co_await std::move(resolving);
    } catch (...) {
        co_return;
    }
    if (!self || !self->current(guard) || labels.isEmpty()) co_return;
    if (!self->payload_ || !self->payload_->row || self->payload_->row->id != messageId) co_return;
    self->in_.mentionNames = labels;
    self->makeBubble();
    Q_EMIT self->changed();
}

QString MessageInfoScreen::bodyState() const {
    if (loading_) return QStringLiteral("loading");
    if (loadError_ && !payload_) return QStringLiteral("loadError");
    if (payload_ && payload_->result && payload_->result->value(QStringLiteral("success")) != QJsonValue(true))
        return QStringLiteral("rejected");
    return QStringLiteral("data");
}

QString MessageInfoScreen::errorText() const {
    const QString state = bodyState();
    if (state == QLatin1String("loadError")) return loadError_.value_or(QString());
    if (state == QLatin1String("rejected")) {
        const QJsonValue error = payload_->result->value(QStringLiteral("error"));
        const QString text = error.isString() ? error.toString() : QString();
        return text.isEmpty() ? QStringLiteral("Failed to load message info") : text;
    }
    return {};
}

QString MessageInfoScreen::sentText() const {
    std::optional<QDateTime> chosen;
    if (payload_ && payload_->result) {
        chosen = message_info::parseTs(payload_->result->value(QStringLiteral("sent_at")));
    } else if (payload_ && payload_->row) {
        chosen = message_info::parseTs(infoDateTimeText(payload_->row->createdAt.toQDateTime()));
    }
    if (!chosen) chosen = in_.sentAt.isValid() ? std::optional<QDateTime>(in_.sentAt) : std::nullopt;
    return message_info::fmt24h(chosen);
}

QList<QJsonObject> MessageInfoScreen::recipients() const {
    if (!payload_ || !payload_->result) return {};
    return message_info::coerceRecipientsList(payload_->result->value(QStringLiteral("recipients")));
}

QString MessageInfoScreen::deliveredText() const {
    QJsonValue time;
    if (payload_ && payload_->row && payload_->row->deliveredAt) time = infoDateTimeText(payload_->row->deliveredAt->toQDateTime());
    const QList<QJsonObject> list = recipients();
    if (!message_info::hasInstant(time) && !list.isEmpty()) time = list.first().value(QStringLiteral("delivered_at"));
    return message_info::hasInstant(time) ? message_info::fmt24h(message_info::parseTs(time)) : QStringLiteral("—");
}

QString MessageInfoScreen::seenText() const {
    QJsonValue time;
    if (payload_ && payload_->row && payload_->row->readAt) time = infoDateTimeText(payload_->row->readAt->toQDateTime());
    const QList<QJsonObject> list = recipients();
    if (!message_info::hasInstant(time) && !list.isEmpty()) time = list.first().value(QStringLiteral("read_at"));
    return message_info::hasInstant(time) ? message_info::fmt24h(message_info::parseTs(time)) : QStringLiteral("—");
}

QObject* MessageInfoScreen::previewBubble() const { return bubble_.get(); }

QString MessageInfoScreen::previewText() const {
    const QString text = in_.text.value_or(QString()).trimmed();
    return text.isEmpty() ? infoTypeLabel(in_.type) : text;
}

QString MessageInfoScreen::membersState() const {
    if (!payload_ || !payload_->result) return serverError_ ? QStringLiteral("memberError") : QStringLiteral("waiting");
    return recipients().isEmpty() ? QStringLiteral("noRecipients") : QStringLiteral("sections");
}

QVariantList MessageInfoScreen::sections() const {
    using namespace message_info;
    const QList<QJsonObject> all = recipients();
    QList<QJsonObject> seen, delivered, pending;
    for (const QJsonObject& r : all) {
        const bool read = hasInstant(r.value(QStringLiteral("read_at")));
        const bool got = hasInstant(r.value(QStringLiteral("delivered_at")));
        if (read) seen << r;
        if (got && !read) delivered << r;
        if (!got) pending << r;
    }
    auto newestFirst = [](const char* key) {
        return [key](const QJsonObject& a, const QJsonObject& b) {
            return infoSortKey(a.value(QLatin1String(key))) > infoSortKey(b.value(QLatin1String(key)));
        };
    };
    std::stable_sort(seen.begin(), seen.end(), newestFirst("read_at"));
    std::stable_sort(delivered.begin(), delivered.end(), newestFirst("delivered_at"));
    std::stable_sort(pending.begin(), pending.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return infoNameOf(a).compare(infoNameOf(b), Qt::CaseInsensitive) < 0;
    });
    auto rowsOf = [](const QList<QJsonObject>& list, const QString& badge, const char* timeKey, const QString& prefix) {
        QVariantList rows;
        for (const QJsonObject& r : list) {
            const QString name = infoNameOf(r);
            const QJsonValue id = r.value(QStringLiteral("user_id"));
            rows << QVariantMap{{"userId", id.isString() ? id.toString() : QString()},
                                {"name", name.isEmpty() ? QStringLiteral("Member") : name},
                                {"badge", badge},
                                {"subtitle", timeKey ? prefix + fmt24h(parseTs(r.value(QLatin1String(timeKey))))
                                                     : QStringLiteral("Pending")}};
        }
        return rows;
    };
    return {QVariantMap{{"title", QStringLiteral("Seen (%1)").arg(seen.size())},
                        {"color", QStringLiteral("#4AB54B")},
                        {"rows", rowsOf(seen, QStringLiteral("seen"), "read_at", QStringLiteral("Seen: "))}},
            QVariantMap{{"title", QStringLiteral("Delivered — not seen (%1)").arg(delivered.size())},
                        {"color", QStringLiteral("#5BA4CF")},
                        {"rows", rowsOf(delivered, QStringLiteral("delivered"), "delivered_at", QStringLiteral("Delivered: "))}},
            QVariantMap{{"title", QStringLiteral("Not delivered (%1)").arg(pending.size())},
                        {"color", QStringLiteral("#B0A0A0")},
                        {"rows", rowsOf(pending, QStringLiteral("none"), nullptr, {})}}};
}

}  // namespace velm::app
