/*
 * Raises the counter before emitting, so a listener calling value() sees the new number.
 */
#include "velm_chat/services/friendship/version_notifier.h"

namespace velm::chat {

void VersionNotifier::increment() {
    ++value_;
    Q_EMIT changed(value_);
}

}  // namespace velm::chat
