#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/clock.h"

#include <qcoro/qcorotask.h>

namespace velm::platform {

// A preference that cannot be read or written (wrong kind of value, a failing store).
class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One process-wide key-value store, safe across threads: backed by a JSON file, or held in
// memory when made without a path (tests). A file that cannot be read is set aside under
// a new name and the store starts empty; a value is published only after it is saved,
// except through setSoon, whose values are saved a little later.
class PreferencesStore {
public:
    // How long setSoon's values wait for their write, of the clock.
    static constexpr qint64 kSoonWriteMs = 500;

    explicit PreferencesStore(QString filePath = {});
    // Writes what setSoon left unwritten.
    ~PreferencesStore();
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    std::optional<QJsonValue> value(const QString& key) const;
    // The keys that begin with the prefix, in key order.
    QStringList keysWithPrefix(const QString& prefix) const;
    void setValue(const QString& key, const QJsonValue& value);
    void remove(const QString& key);
    void clear();
    // One locked read-modify-write: `change` gets the current value (none when absent) and
    // answers the new one (none removes the key). Other threads' updates of the same store
    // cannot interleave. Answers what was stored.
    using Change = std::function<std::optional<QJsonValue>(const std::optional<QJsonValue>&)>;
    std::optional<QJsonValue> update(const QString& key, const Change& change);
    // For a value rewritten while the user acts (the reading position while scrolling):
    // in force at once, saved with every other such change of the next kSoonWriteMs in one
    // write of the file on a worker thread (none removes the key). The calling thread's
    // event loop runs the timer; flush() or the store's end writes what is still waiting.
    // A failed write is logged, and tried again with the next change or flush.
    void setSoon(const QString& key, const std::optional<QJsonValue>& value);
    // Writes setSoon's waiting values now, on the calling thread (shutdown, sign-out).
    void flush();

    // Test hook: every later operation throws PreferencesError.
    void setFailing(bool failing);
    // How many times the file was written.
    int fileWrites() const;

    struct Writer;

private:
    void check() const;
    void save(const std::map<QString, QJsonValue>& values);
    void setAside();
    void writeSoon();
    mutable std::mutex mutex_;
    QString path_;
    std::map<QString, QJsonValue> values_;
    bool failing_ = false;
    bool readOnly_ = false;  // the file could not be read nor set aside
    bool unsaved_ = false;   // values_ holds setSoon changes not yet handed to a write
    core::TimerHandle soonTimer_;
    // Writes the file, one at a time and never an older state over a newer one; shared with
    // the worker that writes setSoon's values, which may outlive the store.
    std::shared_ptr<Writer> writer_;
};

// The synchronous preferences: reads and writes complete at once.
class Preferences {
public:
    // The store in force: a file in the application-support folder unless one is installed.
    static Preferences& instance();
    // Installs a store (not owned); nullptr restores the file store.
    static void install(PreferencesStore* store);

    // None when absent; PreferencesError when the value is of another kind.
    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    QStringList keysWithPrefix(const QString& prefix) const;
    void setString(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void setInt(const QString& key, qint64 value);
    void remove(const QString& key);
    std::optional<QJsonValue> update(const QString& key, const PreferencesStore::Change& change);
    // PreferencesStore::setSoon and flush, on the store in force.
    void setStringSoon(const QString& key, const QString& value);
    void removeSoon(const QString& key);
    void flush();

private:
    PreferencesStore& store() const;
};

// The asynchronous preferences: the same operations as tasks, over a store of their own.
class AsyncPreferences {
public:
    static AsyncPreferences& instance();
    static void install(PreferencesStore* store);

    QCoro::Task<std::optional<QString>> getString(QString key) const;
    QCoro::Task<std::optional<bool>> getBool(QString key) const;
    QCoro::Task<QStringList> keysWithPrefix(QString prefix) const;
    QCoro::Task<> setString(QString key, QString value);
    QCoro::Task<> setBool(QString key, bool value);
    QCoro::Task<> remove(QString key);
    // One locked read-modify-write, as PreferencesStore::update.
    QCoro::Task<std::optional<QJsonValue>> update(QString key, PreferencesStore::Change change);

private:
    PreferencesStore& store() const;
};

}  // namespace velm::platform
