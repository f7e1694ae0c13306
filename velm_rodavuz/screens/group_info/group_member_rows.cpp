#include "velm_rodavuz/screens/group_info/group_member_rows.h"

#include "velm_chat/utils/user_display_name.h"

#include <algorithm>

namespace velm::app {

using chat::user_display_name::looksLikeOpaqueUserId;
using chat::user_display_name::resolveRenderableUserLabel;

QString MemberRow::chatOpenContactName() const {
    if (!nameless) return label;
    if (!username.isEmpty() && username != QLatin1String("user")) return QStringLiteral("@") + username;
    return QStringLiteral("Chat");
}

namespace member_rows {

MemberRow fromProfile(const std::optional<QString>& displayName, const std::optional<QString>& previousLabel,
                      const QString& role, const QString& userId, const std::optional<QString>& username,
                      const std::optional<QString>& nickname) {
    const QString trimmedUsername = username.value_or(QString()).trimmed();
    std::optional<QString> label = resolveRenderableUserLabel(displayName, username, nickname);
    if (!label && previousLabel) {
        const QString previous = previousLabel->trimmed();
        if (!previous.isEmpty() && !looksLikeOpaqueUserId(previous) &&
            previous.compare(QLatin1String("member"), Qt::CaseInsensitive) != 0)
            label = previous;
    }
    MemberRow row;
    row.userId = userId;
    row.label = label.value_or(QString());
    row.nameless = !label;
    row.username = trimmedUsername.isEmpty() ? QStringLiteral("user") : trimmedUsername;
    row.role = role;
    return row;
}

void sort(QList<MemberRow>& rows) {
    auto key = [](const MemberRow& r) { return (r.nameless ? r.username : r.label).toLower(); };
    std::stable_sort(rows.begin(), rows.end(), [&key](const MemberRow& a, const MemberRow& b) {
        return QString::compare(key(a), key(b), Qt::CaseSensitive) < 0;
    });
}

QList<MemberRow> visible(const QList<MemberRow>& all, bool showAll) {
    if (showAll || all.size() <= kCollapsedCount) return all;
    return all.mid(0, kCollapsedCount);
}

int adminCount(const QList<MemberRow>& rows) {
    return int(std::count_if(rows.begin(), rows.end(), [](const MemberRow& r) { return r.isAdmin(); }));
}

const MemberRow* find(const QList<MemberRow>& rows, const QString& userId) {
    for (const MemberRow& r : rows)
        if (r.userId == userId) return &r;
    return nullptr;
}

}  // namespace member_rows
}  // namespace velm::app
