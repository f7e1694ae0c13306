#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace velm::chat {

// A key step failed because the network is away; callers keep their work for a retry
// instead of failing it.
class TransientNetworkException : public std::exception {
public:
    explicit TransientNetworkException(QString operation, std::optional<QString> cause = std::nullopt);

    const QString& operation() const { return operation_; }
    const std::optional<QString>& cause() const { return cause_; }
    QString toString() const;
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString operation_;
    std::optional<QString> cause_;
    QByteArray what_;
};

// Whether a failure text means a lost network rather than a refusal: the socket and
// time-out failures and the query wrapper's offline answers.
bool isOfflineLikeError(const std::optional<QString>& text);

}  // namespace velm::chat
