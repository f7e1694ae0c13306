/*
 * Translates identity reset failures in two directions: backend error text into a failure value,
 * and a failure value into the name used in log lines.
 */
#include "velm_chat/services/encryption/identity_reset_result.h"

#include <QStringList>

#include <utility>

namespace velm::chat {

QString identityResetFailureName(IdentityResetFailure failure) {
    static const QStringList names{QStringLiteral("deviceRevoked"),      QStringLiteral("reauthRequired"),
                                   QStringLiteral("bootstrapTooYoung"),  QStringLiteral("otherDevicesLinked"),
                                   QStringLiteral("unknown"),            QStringLiteral("keyStoreFailure"),
                                   QStringLiteral("keyNotKept")};
    // The enumerator's integer value is the index, so the list must follow the declaration order;
    // deviceRevoked is 0 and unknown is 4.
    return names.at(static_cast<int>(failure));
}

IdentityResetFailure identityResetFailureFromServerError(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return IdentityResetFailure::unknown;
    static const std::pair<const char*, IdentityResetFailure> codes[] = {
        {"velm_code=unknown_device", IdentityResetFailure::deviceRevoked},
        {"velm_code=recent_reauth_required", IdentityResetFailure::reauthRequired},
        {"velm_code=bootstrap_too_young", IdentityResetFailure::bootstrapTooYoung},
        {"velm_code=other_devices_linked", IdentityResetFailure::otherDevicesLinked},
    };
    // The code may stand anywhere in the text, and the first match in table order wins. Failures
    // of the local key store have no code here.
    for (const auto& [code, failure] : codes) {
        if (text->contains(QLatin1String(code))) return failure;
    }
    return IdentityResetFailure::unknown;
}

}  // namespace velm::chat
