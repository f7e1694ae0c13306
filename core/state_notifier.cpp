#include "core/state_notifier.h"

namespace velm::core {

void NotifierBase::dispose() {
    if (!mounted_) return;
    mounted_ = false;
    disconnect(this, &NotifierBase::stateChanged, nullptr, nullptr);
}

void NotifierBase::announce() {
    if (mounted_) Q_EMIT stateChanged();
}

}  // namespace velm::core
