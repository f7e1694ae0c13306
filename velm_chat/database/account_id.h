#pragma once

#include <QString>

#include <optional>
#include <stdexcept>

namespace velm::chat {

// The account that owns a chat database: its user id, never empty.
class AccountId {
public:
    explicit AccountId(QString owner) : owner_(std::move(owner)) {}
    // None for none or empty text; otherwise the text unchanged.
    static std::optional<AccountId> tryFrom(const std::optional<QString>& text);

    const QString& owner() const { return owner_; }
    bool operator==(const AccountId&) const = default;

private:
    QString owner_;
};

// An owner id that may not name a file: anything but a canonical UUID.
class InvalidAccountId : public std::runtime_error {
public:
    explicit InvalidAccountId(const QString& owner);
};

// 8-4-4-4-12 hexadecimal digits.
bool isCanonicalUuid(const QString& text);

// "velm_chat_" + owner + ".db"; throws InvalidAccountId unless the owner is a canonical UUID,
// so that no outside text can reach a path.
QString chatDatabaseFileName(const AccountId& account);

}  // namespace velm::chat
