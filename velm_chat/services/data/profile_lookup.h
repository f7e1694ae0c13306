#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Names of users from the backend's public profiles, for labels of users with no local row.
namespace profile_lookup {

struct ProfileRow {
    QString id;
    QString username;
    QString displayName;
};

// The rows of those ids the backend has; throws on failure.
using Reader = std::function<QCoro::Task<std::vector<ProfileRow>>(QStringList ids)>;

QCoro::Task<std::vector<ProfileRow>> fetchProfiles(QStringList ids);
// Replaces the backend read for this thread context (tests); an empty reader restores it.
void setReader(Reader reader);

}  // namespace profile_lookup
}  // namespace velm::chat
