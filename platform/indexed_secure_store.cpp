#include "platform/indexed_secure_store.h"

#include "core/async.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::platform {

namespace {
// Index updates are read-modify-write of one entry: every task of every thread takes its
// turn, or a name written on one thread is lost to a write on another. The turns are not
// shared between processes: when two processes add names at once, the last index write
// wins and the other's name drops out of the index, so a wipe by prefix misses its secret.
core::ProcessAsyncMutex& indexTurns() {
    static core::ProcessAsyncMutex mutex;
    return mutex;
}

void checkKey(const QString& key) {
    if (key == QLatin1String(IndexedSecureStore::kIndexKey)) {
        throw SecureStoreError("the name is reserved for the store's index");
    }
}
}  // namespace

IndexedSecureStore::IndexedSecureStore(std::unique_ptr<SecureStore> inner) : inner_(std::move(inner)) {}

QCoro::Task<std::optional<QString>> IndexedSecureStore::read(QString key) {
    checkKey(key);
    co_return co_await inner_->read(key);
}

QCoro::Task<> IndexedSecureStore::write(QString key, QString value) {
    checkKey(key);
    // The name is indexed before the value lands, so a failure in between leaves a name
    // without a value rather than a value nobody can find to wipe.
    co_await updateIndex(key, true);
    co_await inner_->write(key, value);
}

QCoro::Task<> IndexedSecureStore::remove(QString key) {
    checkKey(key);
    co_await inner_->remove(key);
    co_await updateIndex(key, false);
}

QCoro::Task<QStringList> IndexedSecureStore::keys() { co_return co_await readIndex(); }

QCoro::Task<QStringList> IndexedSecureStore::readIndex() {
    auto text = co_await inner_->read(QString::fromLatin1(kIndexKey));
    QStringList names;
    if (!text) co_return names;
    const QJsonArray array = QJsonDocument::fromJson(text->toUtf8()).array();
    for (const auto& v : array) {
        if (v.isString()) names << v.toString();
    }
    co_return names;
}

QCoro::Task<> IndexedSecureStore::updateIndex(QString key, bool present) {
    auto guard = co_await indexTurns().lock();
    QStringList names = co_await readIndex();
    if (names.contains(key) == present) co_return;
    if (present) {
        names << key;
    } else {
        names.removeAll(key);
    }
    const QByteArray json = QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact);
    co_await inner_->write(QString::fromLatin1(kIndexKey), QString::fromUtf8(json));
}

}  // namespace velm::platform
