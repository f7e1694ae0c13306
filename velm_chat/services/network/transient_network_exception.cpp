#include "velm_chat/services/network/transient_network_exception.h"

#include <QRegularExpression>
#include <QStringList>

namespace velm::chat {

TransientNetworkException::TransientNetworkException(QString operation, std::optional<QString> cause)
    : operation_(std::move(operation)), cause_(std::move(cause)), what_(toString().toUtf8()) {}

QString TransientNetworkException::toString() const {
    QString text = QStringLiteral("TransientNetworkException(") + operation_;
    if (cause_) text += QStringLiteral(": ") + *cause_;
    return text + QLatin1Char(')');
}

bool isOfflineLikeError(const std::optional<QString>& text) {
    if (!text) return false;
    // The text forms of a socket failure and of a time-out, as the backend client and the
    // query wrapper report them.
    static const QStringList kKinds = {QStringLiteral("SocketFailure"), QStringLiteral("TimeoutFailure"),
                                       QStringLiteral("TimeoutException")};
    static const QStringList kFragments = {
        QStringLiteral("Failed host lookup"),     QStringLiteral("No address associated"),
        QStringLiteral("Connection refused"),     QStringLiteral("Connection closed"),
        QStringLiteral("Connection reset"),       QStringLiteral("Network is unreachable"),
        QStringLiteral("circuit open: host unreachable"), QStringLiteral("no network transport"),
    };
    // Callers wrap the failure in texts of their own ("Failed to fetch public key: TimeoutFailure: …"),
    // so the kinds count anywhere in the text.
    for (const auto& kind : kKinds) {
        if (text->contains(kind)) return true;
    }
    for (const auto& fragment : kFragments) {
        if (text->contains(fragment)) return true;
    }
    // Qt's name-resolution failures: "Host example.org not found", "Host not found".
    static const QRegularExpression kHostNotFound(QStringLiteral("\\bHost\\b[^:]*\\bnot found\\b"));
    if (kHostNotFound.match(*text).hasMatch()) return true;
    return text->startsWith(QStringLiteral("offline ("));
}

}  // namespace velm::chat
