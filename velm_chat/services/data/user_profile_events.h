#pragma once

#include <QObject>
#include <QString>

namespace velm::chat {

// Told when a user's profile was fetched from the server and stored again, so that views
// holding that user's row read it anew instead of keeping a placeholder name. One per thread.
class UserProfileEvents : public QObject {
    Q_OBJECT
public:
    static UserProfileEvents& instance();

Q_SIGNALS:
    void hydrated(const QString& userId);
};

}  // namespace velm::chat
