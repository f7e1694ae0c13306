#include "platform/keychain_secure_store.h"

#include "core/completer.h"
#include "core/thread_poster.h"

#include <qt6keychain/keychain.h>

#include <memory>

namespace velm::platform {

namespace {
// What a finished job answered, taken while the job still exists.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Runs a job to its end. The job deletes itself after it has finished emitting, and the
// waiter resumes on a later turn of the event loop: it touches neither the job nor
// anything the job's signal is still running through. The completion is connected before
// the start, since a job may finish inside start() when no keychain is available.
QCoro::Task<JobOutcome> run(QKeychain::Job* job) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    auto done = std::make_shared<core::Completer<JobOutcome>>();
    const core::ThreadPoster thread = core::ThreadPoster::current();
    QObject::connect(job, &QKeychain::Job::finished, job, [done, thread](QKeychain::Job* finished) {
        JobOutcome outcome{finished->error(), finished->errorString(), {}};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) outcome.text = read->textData();
        thread.post([done, outcome]() { done->complete(outcome); });
    });
    job->start();
    JobOutcome outcome = co_await done->wait();
    co_return outcome;
}

[[noreturn]] void fail(const JobOutcome& outcome) {
    throw SecureStoreError(("keychain: " + outcome.errorString).toStdString());
}
}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(key);
    const JobOutcome outcome = co_await run(job);
    if (outcome.error == QKeychain::EntryNotFound) co_return std::nullopt;
    if (outcome.error != QKeychain::NoError) fail(outcome);
    co_return outcome.text;
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value) {
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(key);
    job->setTextData(value);
    const JobOutcome outcome = co_await run(job);
    if (outcome.error != QKeychain::NoError) fail(outcome);
}

QCoro::Task<> KeychainSecureStore::remove(QString key) {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    const JobOutcome outcome = co_await run(job);
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) fail(outcome);
}

QCoro::Task<QStringList> KeychainSecureStore::keys() {
    throw SecureStoreError("keychain: entries cannot be listed");
    co_return {};
}

}  // namespace velm::platform
