/*
 * Reads a system row's content as JSON and turns it into a one-line chip, or into a plain card
 * when no notice fits. Each parser checks the "k" field for its own kind, then the fields it
 * needs, and returns nothing on any mismatch, so that systemNoticeFor can try the next one. Group
 * notices also have to name the row's sender as actor. Names wraps the context and supplies "You",
 * a known name or a fallback to the sentence builders.
 */
#include "velm_rodavuz/screens/chat/bubbles/system_notice.h"
#include "core/json_number.h"

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_timestamp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>

namespace velm::app {

namespace {

using Tone = SystemNotice::Tone;

// Gives the content's JSON object when its "k" equals kind. Empty content, text that is not JSON
// and JSON that is not an object all give none, so ordinary text passes through without an error.
std::optional<QJsonObject> payload(const QString& content, const char* kind) {
    if (content.isEmpty()) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    // A missing "k" reads as undefined, which equals no string, so such an object is turned down
    // too.
    if (o.value(QStringLiteral("k")) != QJsonValue(QLatin1String(kind))) return std::nullopt;
    return o;
}

// Numbers and other non-text values count as absent; nothing is converted to text.
std::optional<QString> text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// A list of texts; absent reads as empty, anything else malformed as none.
std::optional<QStringList> ids(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) return QStringList();
    if (!v.isArray()) return std::nullopt;
    QStringList out;
    for (const QJsonValue& id : v.toArray()) {
        // One entry that is not text voids the whole list, so a notice is never shown with part of
        // its members.
        if (!id.isString()) return std::nullopt;
        out << id.toString();
    }
    return out;
}

// The notice's actor, accepted only when it is the row's sender.
std::optional<QString> actorOf(const QJsonObject& o, const chat::Message& m) {
    const std::optional<QString> by = text(o, "by");
    if (!by || *by != m.senderId) return std::nullopt;
    return by;
}

// A parsed added or removed notice: the actor has been matched to the sender and members holds at
// least one id.
struct Membership {
    QString actor;
    QStringList members;
};

// Shared by the added and removed notices, which differ in their kind and in the key of their
// member list.
std::optional<Membership> membership(const chat::Message& m, const char* kind, const char* listKey) {
    const auto o = payload(m.content.value_or(QString()), kind);
    if (!o) return std::nullopt;
    const auto actor = actorOf(*o, m);
    const auto members = ids(*o, listKey);
    // An absent list came back from ids() as empty and is turned down here, since the sentence
    // needs someone to name.
    if (!actor || !members || members->isEmpty()) return std::nullopt;
    return Membership{*actor, *members};
}

// Looks up names for the sentences. It keeps a reference to the context, so it must not outlive
// the systemNoticeFor call that makes it.
class Names {
public:
    explicit Names(const SystemNoticeContext& c) : c_(c) {}
    // Without a signed-in user no id is the user's own.
    bool isOwn(const QString& id) const { return c_.currentUserId && *c_.currentUserId == id; }
    // A name of the group's list, or the fallback for an absent or blank entry.
    QString of(const QString& id, const QString& fallback) const {
        if (!c_.groupSenderNames) return fallback;
        // value() gives an empty string for an id that is not in the list, so absent and blank
        // entries share the fallback.
        const QString name = c_.groupSenderNames->value(id).trimmed();
        return name.isEmpty() ? fallback : name;
    }
    // Some id other than the user's own is not among the known names yet.
    bool unknown(const QStringList& ids) const {
        // Without a name list nothing counts as unknown, so the sentence is built with fallbacks
        // instead of staying at the general wording.
        if (!c_.groupSenderNames) return false;
        for (const QString& id : ids)
            if (!isOwn(id) && !c_.groupSenderNames->contains(id)) return true;
        return false;
    }
    // Each member without a name reads "Member", so two of them give "Member and Member".
    QString joined(const QStringList& ids) const {
        QStringList names;
        for (const QString& id : ids) names << of(id, QStringLiteral("Member"));
        return joinNoticeNames(names);
    }

private:
    const SystemNoticeContext& c_;
};

SystemNotice chip(QString glyph, Tone tone, QString text, QString time = {}) {
    SystemNotice n;
    n.chip = true;
    n.glyph = std::move(glyph);
    n.tone = tone;
    n.text = std::move(text);
    n.time = std::move(time);
    return n;
}

// "Member added" until every name is known; "You were added by A", "You added B", "A added B".
QString membershipLine(const Membership& p, const Names& names, const SystemNoticeContext& c, const QString& fallback,
                       const QString& youWere, const QString& youDid, const QString& did) {
    // Actor and members go into one list without repeats, so a single check covers every name the
    // sentence could use.
    QStringList all{p.actor};
    for (const QString& id : p.members)
        if (!all.contains(id)) all << id;
    // One missing name is enough for the general wording, and so is having no signed-in user, as
    // "You" could not be told from the others.
    if (!c.currentUserId || names.unknown(all)) return fallback;
    // Tested before the actor, so a user added together with B by A reads "You were added by A",
    // without B.
    if (p.members.contains(*c.currentUserId)) return youWere + names.of(p.actor, QStringLiteral("Member"));
    if (names.isOwn(p.actor)) return youDid + names.joined(p.members);
    return names.of(p.actor, QStringLiteral("Member")) + did + names.joined(p.members);
}

// Left or joined: "You left the group", "A left the group", "A member left the group".
std::optional<SystemNotice> presence(const chat::Message& m, const char* kind, const Names& names,
                                     const SystemNoticeContext& c, const QString& verb, const QString& glyph) {
    const auto o = payload(m.content.value_or(QString()), kind);
    if (!o) return std::nullopt;
    const auto actor = actorOf(*o, m);
    if (!actor) return std::nullopt;
    const QString tail = QLatin1Char(' ') + verb + QStringLiteral(" the group");
    QString line;
    // The general wording is used while the user or the actor's name is not known. The user's own
    // id skips the name check, since "You" needs no list entry.
    if (!c.currentUserId || (!names.isOwn(*actor) && names.unknown({*actor}))) line = QStringLiteral("A member") + tail;
    else if (names.isOwn(*actor)) line = QStringLiteral("You") + tail;
    else line = names.of(*actor, QStringLiteral("A member")) + tail;
    return chip(glyph, Tone::muted, line);
}

// Unlike the membership line, this one does not wait for the names: an actor not yet known reads
// "A member" and the new group name is shown at once.
std::optional<SystemNotice> rename(const chat::Message& m, const Names& names) {
    const auto o = payload(m.content.value_or(QString()), "group_name_changed");
    if (!o) return std::nullopt;
    const auto actor = actorOf(*o, m);
    const QString to = text(*o, "to").value_or(QString()).trimmed();
    // The name was trimmed above, so one made of spaces is turned down like a missing one.
    if (!actor || to.isEmpty()) return std::nullopt;
    const QString who = names.isOwn(*actor) ? QStringLiteral("You") : names.of(*actor, QStringLiteral("A member"));
    return chip(QStringLiteral("edit"), Tone::muted, who + QStringLiteral(" renamed the group to '") + to + QLatin1Char('\''));
}

// Builds the call chip: the status picks icon and tone, and whether the user is the caller picks
// the wording.
std::optional<SystemNotice> call(const chat::Message& m, const SystemNoticeContext& c) {
    const auto o = payload(m.content.value_or(QString()), "call");
    if (!o) return std::nullopt;
    const auto status = text(*o, "status");
    const auto caller = text(*o, "caller_id");
    const auto callee = text(*o, "callee_id");
    // These three texts are required. The duration is optional and only affects the suffix of an
    // ended call.
    if (!status || !caller || !callee) return std::nullopt;
    // Anyone can send a row that looks like a call: only this device's call log, or the
    // caller or callee themselves, are believed.
    const bool thisDevice = !m.originDeviceId.value_or(QString()).isEmpty();
    if (!thisDevice && m.senderId != *caller && m.senderId != *callee) return std::nullopt;
    const QJsonValue d = o->value(QStringLiteral("duration_secs"));
    const std::optional<qint64> duration = core::jsonInteger(d);
    // Direction is seen from the signed-in user; anyone but the caller, or no user at all, gets
    // the incoming wording.
    const bool outgoing = c.currentUserId && *c.currentUserId == *caller;
    const QString time = formatBubbleTimestamp(m.createdAt, c.use24Hour);
    if (*status == u"ended") {
        // A duration of 65 gives " · 1:05"; none, or one below a second, leaves the suffix out.
        const QString suffix = duration && *duration >= 1 ? QStringLiteral(" · ") + callDurationText(*duration) : QString();
        return outgoing ? chip(QStringLiteral("call_made"), Tone::primary, QStringLiteral("Outgoing voice call") + suffix, time)
                        : chip(QStringLiteral("call_received"), Tone::primary, QStringLiteral("Incoming voice call") + suffix, time);
    }
    // The same row reads "No answer" to the caller and "Missed voice call" to the other side.
    if (*status == u"missed")
        return chip(QStringLiteral("call_missed"), Tone::error,
                    outgoing ? QStringLiteral("No answer") : QStringLiteral("Missed voice call"), time);
    if (*status == u"declined")
        return chip(QStringLiteral("call_end"), Tone::error,
                    outgoing ? QStringLiteral("Voice call declined") : QStringLiteral("Declined voice call"), time);
    // To the callee a call the caller gave up is a missed one, but in the muted tone instead of
    // the error tone of "missed".
    if (*status == u"cancelled")
        return chip(QStringLiteral("call_end"), Tone::muted,
                    outgoing ? QStringLiteral("Voice call cancelled") : QStringLiteral("Missed voice call"), time);
    if (*status == u"busy")
        return chip(QStringLiteral("call_end"), Tone::error,
                    outgoing ? QStringLiteral("Busy") : QStringLiteral("Missed voice call"), time);
    // Any other status ends here, so an unfamiliar one still gives a chip.
    return chip(QStringLiteral("error"), Tone::error, QStringLiteral("Voice call failed"), time);
}

SystemNotice plainCard(const QString& content) {
    const QStringList lines = content.split(QLatin1Char('\n'));
    SystemNotice n;
    // value() gives an empty string past the end, so content of one line leaves the other two
    // empty. Lines after the third are dropped.
    n.title = lines.value(0);
    n.line2 = lines.value(1);
    n.line3 = lines.value(2);
    return n;
}

}  // namespace

QString joinNoticeNames(const QStringList& names) {
    if (names.isEmpty()) return QString();
    if (names.size() == 1) return names.front();
    if (names.size() == 2) return names[0] + QStringLiteral(" and ") + names[1];
    // For A, B and C the first two are joined to "A, B" and ", and C" follows.
    return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(", and ") + names.back();
}

QString callDurationText(qint64 seconds) {
    // Seconds are padded to two digits: 245 is 4 minutes and 5 seconds, "4:05".
    const QString ss = QString::number(seconds % 60).rightJustified(2, QLatin1Char('0'));
    if (seconds < 3600) return QString::number(seconds / 60) + QLatin1Char(':') + ss;
    // With an hour in front the minutes are padded too: 3723 gives 1 hour, 62 % 60 = 2 minutes and
    // 3 seconds, "1:02:03".
    return QString::number(seconds / 3600) + QLatin1Char(':') +
           QString::number(seconds / 60 % 60).rightJustified(2, QLatin1Char('0')) + QLatin1Char(':') + ss;
}

// Tries the parsers one after another. Each asks for a different "k", so at most one can match and
// their order does not change the result.
SystemNotice systemNoticeFor(const chat::Message& m, const SystemNoticeContext& c) {
    const Names names(c);
    if (const auto p = membership(m, "group_member_added", "added"))
        return chip(QStringLiteral("person_add"), Tone::primary,
                    membershipLine(*p, names, c, QStringLiteral("Member added"), QStringLiteral("You were added by "),
                                   QStringLiteral("You added "), QStringLiteral(" added ")));
    if (const auto p = membership(m, "group_member_removed", "removed"))
        return chip(QStringLiteral("person_remove"), Tone::errorMuted,
                    membershipLine(*p, names, c, QStringLiteral("Member removed"),
                                   QStringLiteral("You were removed by "), QStringLiteral("You removed "),
                                   QStringLiteral(" removed ")));
    if (const auto n = rename(m, names)) return *n;
    if (const auto n = presence(m, "group_member_left", names, c, QStringLiteral("left"), QStringLiteral("logout")))
        return *n;
    if (const auto n = presence(m, "group_member_joined", names, c, QStringLiteral("joined"), QStringLiteral("login")))
        return *n;
    if (const auto n = call(m, c)) return *n;
    // Ordinary text ends up here, and so does a notice that failed a check, whose raw content is
    // then shown as the card.
    return plainCard(m.content.value_or(QString()));
}

}  // namespace velm::app
