#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::app {

// One active member of a group as its details screen lists it.
struct MemberRow {
    QString userId;
    QString label;       // empty when no name is known
    bool nameless = true;
    QString username;    // trimmed; "user" when there is none
    QString role;        // "admin" or "member", as read
    bool isAdmin() const { return role == QLatin1String("admin"); }
    // The title of a direct chat opened with the member.
    QString chatOpenContactName() const;
    bool operator==(const MemberRow&) const = default;
};

namespace member_rows {

// The shown name from the profile fields; a previous label survives a profile that gives
// none, unless it looks like an id or reads "member".
MemberRow fromProfile(const std::optional<QString>& displayName, const std::optional<QString>& previousLabel,
                      const QString& role, const QString& userId, const std::optional<QString>& username,
                      const std::optional<QString>& nickname = std::nullopt);
// By the label lower-cased (a nameless row by its username), code unit by code unit.
void sort(QList<MemberRow>& rows);
// The rows the list shows: all of them once asked to, else at most five.
QList<MemberRow> visible(const QList<MemberRow>& all, bool showAll);
inline constexpr int kCollapsedCount = 5;
int adminCount(const QList<MemberRow>& rows);
const MemberRow* find(const QList<MemberRow>& rows, const QString& userId);

}  // namespace member_rows
}  // namespace velm::app
