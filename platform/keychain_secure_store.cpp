#include "platform/keychain_secure_store.h"

#include "core/completer.h"

#include <qt6keychain/keychain.h>

#include <memory>

namespace velm::platform {

namespace {
// Runs a job to its end; the completion is connected before the start, since a job may
// finish inside start() when no keychain is available.
QCoro::Task<> run(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    auto done = std::make_shared<core::Completer<void>>();
    QObject::connect(&job, &QKeychain::Job::finished, &job, [done](QKeychain::Job*) { done->complete(); });
    job.start();
    co_await done->wait();
}

[[noreturn]] void fail(const QKeychain::Job& job) {
    throw SecureStoreError(("keychain: " + job.errorString()).toStdString());
}
}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    QKeychain::ReadPasswordJob job(service_);
    job.setKey(key);
    co_await run(job);
    if (job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job.error() != QKeychain::NoError) fail(job);
    co_return job.textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value) {
    QKeychain::WritePasswordJob job(service_);
    job.setKey(key);
    job.setTextData(value);
    co_await run(job);
    if (job.error() != QKeychain::NoError) fail(job);
}

QCoro::Task<> KeychainSecureStore::remove(QString key) {
    QKeychain::DeletePasswordJob job(service_);
    job.setKey(key);
    co_await run(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) fail(job);
}

QCoro::Task<QStringList> KeychainSecureStore::keys() {
    throw SecureStoreError("keychain: entries cannot be listed");
    co_return {};
}

}  // namespace velm::platform
