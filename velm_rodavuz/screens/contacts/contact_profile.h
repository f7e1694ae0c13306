#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// A person's profile for the contacts screen, {"id", "username", "display_name",
// "avatar_url", "nickname"}: the local users row, else the backend's profiles row, which is
// then stored locally as a contact. None when neither has the user; never fails (logged).
QCoro::Task<std::optional<QVariantMap>> resolveContactProfile(QString userId);

}  // namespace velm::app
