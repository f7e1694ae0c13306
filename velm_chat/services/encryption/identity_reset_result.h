#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// Why an identity reset did not succeed; fromServerError tests the refusal codes in this
// order. keyStoreFailure: the candidate key could not be written to the secure store, and
// nothing was sent. keyNotKept: the backend replaced the account's key (and signed the other
// devices out) but this device could not store it; it stays pending for the next resolution.
enum class IdentityResetFailure { deviceRevoked, reauthRequired, bootstrapTooYoung, otherDevicesLinked, unknown,
                                  keyStoreFailure, keyNotKept };

QString identityResetFailureName(IdentityResetFailure failure);
// Maps a backend error text by the "velm_code=" it contains; none or empty gives unknown.
IdentityResetFailure identityResetFailureFromServerError(const std::optional<QString>& text);

struct IdentityResetResult {
    std::optional<QString> keyId;
    std::optional<IdentityResetFailure> failure;

    static IdentityResetResult succeeded(QString keyId) { return {std::move(keyId), std::nullopt}; }
    static IdentityResetResult failed(IdentityResetFailure failure) { return {std::nullopt, failure}; }
};

}  // namespace velm::chat
