#include "tests/support/encryption_accounts.h"

#include "velm_chat/crypto/p256.h"
#include "velm_chat/crypto/secure_random.h"

#include <QUuid>

namespace velm::test {

std::unique_ptr<TestAccount> makeAccount(const std::shared_ptr<FakeEncryptionBackend>& backend, const QString& id,
                                         std::optional<qint64> version, bool publish) {
    auto account = std::make_unique<TestAccount>();
    account->id = id;
    account->backend = backend;
    account->scalar = chat::crypto::secureRandomBytes(32);
    account->publicKey = chat::crypto::p256::publicPointOf(account->scalar)->toBase64();
    account->keyId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    runTask(account->store.write(QStringLiteral("private_key_") + id, account->scalar.toBase64()));
    if (publish) backend->publish(id, account->publicKey, version, account->keyId);
    account->service = account->freshService();
    return account;
}

std::unique_ptr<TestAccount> republish(const TestAccount& account, qint64 version) {
    return makeAccount(account.backend, account.id, version);
}

}  // namespace velm::test
