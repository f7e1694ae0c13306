#pragma once

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

namespace velm::chat {

// How this device stands against the account's published identity keys; stored by name.
enum class IdentityState {
    unknown,
    virginAccount,
    orphanLocalKey,
    matched,
    supersededLocalKey,
    foreignLocalKey,
    newDevice,
    zeroActiveRecoverable,
    zeroActiveForeign,
    zeroActiveNoLocal,
};

QString identityStateName(IdentityState state);
std::optional<IdentityState> identityStateFromName(const QString& name);
// The four states in which this device holds the account key.
bool holdsAccountKey(IdentityState state);

enum class KeyValidationState { valid, invalid, unknown };

class IdentityAlreadyPublishedException : public std::runtime_error {
public:
    explicit IdentityAlreadyPublishedException(QString userId);
    const QString& userId() const { return userId_; }

private:
    QString userId_;
};

// The last finished resolution of this thread context; listeners hear changes of value.
class IdentityStateNotifier {
public:
    using Listener = std::function<void(std::optional<IdentityState>)>;

    std::optional<IdentityState> value() const { return value_; }
    void set(std::optional<IdentityState> state);
    int addListener(Listener listener);
    void removeListener(int id);

private:
    std::optional<IdentityState> value_;
    std::map<int, Listener> listeners_;
    int nextId_ = 0;
};

}  // namespace velm::chat
