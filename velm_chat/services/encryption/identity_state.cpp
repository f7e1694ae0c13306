/*
 * Converts identity states to and from their names, tells which states include holding the account
 * key, and passes state changes to listeners. Both conversions share one list, so a name and its
 * state cannot drift apart.
 */
#include "velm_chat/services/encryption/identity_state.h"

#include <QStringList>

namespace velm::chat {

namespace {

// Positions must equal the enumerator values: "matched" is at index 3 and IdentityState::matched
// is 3. Reordering only one side would make stored names read back as other states.
const QStringList& names() {
    static const QStringList list{
        QStringLiteral("unknown"),           QStringLiteral("virginAccount"),
        QStringLiteral("orphanLocalKey"),    QStringLiteral("matched"),
        QStringLiteral("supersededLocalKey"), QStringLiteral("foreignLocalKey"),
        QStringLiteral("newDevice"),         QStringLiteral("zeroActiveRecoverable"),
        QStringLiteral("zeroActiveForeign"), QStringLiteral("zeroActiveNoLocal"),
    };
    return list;
}

}  // namespace

QString identityStateName(IdentityState state) { return names().at(static_cast<int>(state)); }

std::optional<IdentityState> identityStateFromName(const QString& name) {
    const auto index = names().indexOf(name);
    if (index < 0) return std::nullopt;
    return static_cast<IdentityState>(index);
}

bool holdsAccountKey(IdentityState state) {
    return state == IdentityState::matched || state == IdentityState::virginAccount ||
           state == IdentityState::orphanLocalKey || state == IdentityState::zeroActiveRecoverable;
}

IdentityAlreadyPublishedException::IdentityAlreadyPublishedException(QString userId)
    : std::runtime_error((QStringLiteral("IdentityAlreadyPublishedException(account ") + userId +
                          QStringLiteral(" already has a published identity key)"))
                             .toStdString()),
      userId_(std::move(userId)) {}

void IdentityStateNotifier::set(std::optional<IdentityState> state) {
    // Setting the current value again calls nobody. The value is stored before the calls, so
    // listeners already read the new state.
    if (state == value_) return;
    value_ = state;
    const auto listeners = listeners_;  // a listener may remove itself
    for (const auto& [id, listener] : listeners) listener(state);
}

int IdentityStateNotifier::addListener(Listener listener) {
    // Ids start at 1 and are not reused, and the map calls listeners in order of registration.
    listeners_.emplace(++nextId_, std::move(listener));
    return nextId_;
}

void IdentityStateNotifier::removeListener(int id) { listeners_.erase(id); }

}  // namespace velm::chat
