/*
 * Keeps preferences as one JSON object per file, held whole in memory and written whole at each
 * save. Preferences and AsyncPreferences are typed fronts over two separate files, unless a store
 * is installed in their place. A change takes one of two ways: setValue, remove, update and clear
 * write before they return and throw on failure, while setSoon changes memory at once and leaves
 * the write to a timer and a pool thread. Both ways meet in Writer, where numbered states keep an
 * older snapshot from replacing a newer one.
 */
#include "platform/preferences.h"

#include "core/clock.h"
#include "platform/app_folders.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace velm::platform {

namespace {
// Not owned. The release store in install() pairs with the acquire load in store(), so a thread
// that sees the pointer also sees the finished object behind it.
std::atomic<PreferencesStore*> installedSync{nullptr};
std::atomic<PreferencesStore*> installedAsync{nullptr};

PreferencesStore& fileStore(const char* name) {
    // One store per file for the whole process; made on first use.
    static std::mutex m;
    static std::map<QString, std::unique_ptr<PreferencesStore>> stores;
    std::lock_guard lock(m);
    QString path = AppFolders::instance().applicationSupport() + QLatin1Char('/') + QLatin1String(name);
    // Entries are never erased and each store sits behind its own pointer, so the returned
    // reference stays valid while the map grows.
    auto& s = stores[path];
    if (!s) s = std::make_unique<PreferencesStore>(path);
    return *s;
}

// An absent key gives nullopt; a value of the wrong type throws, so a caller cannot mistake it for
// an unset one.
std::optional<QString> asString(const std::optional<QJsonValue>& v, const QString& key) {
    if (!v) return std::nullopt;
    if (!v->isString()) throw PreferencesError("the value of " + key.toStdString() + " is not text");
    return v->toString();
}

std::optional<bool> asBool(const std::optional<QJsonValue>& v, const QString& key) {
    if (!v) return std::nullopt;
    if (!v->isBool()) throw PreferencesError("the value of " + key.toStdString() + " is not a boolean");
    return v->toBool();
}

// JSON keeps numbers as doubles: integers up to 2^53 survive exactly.
std::optional<qint64> asInt(const std::optional<QJsonValue>& v, const QString& key) {
    if (!v) return std::nullopt;
    // toInteger gives 0 for a number that is not whole, so 2.5 compares unequal to 0 and is
    // refused, while 3.0 passes as 3.
    if (!v->isDouble() || v->toDouble() != static_cast<double>(v->toInteger()))
        throw PreferencesError("the value of " + key.toStdString() + " is not an integer");
    return v->toInteger();
}
}  // namespace

// The part of a store that touches the disk. It is shared with the pool's tasks, so a task still
// waiting when the store is destroyed has a valid path, mutex and counters.
struct PreferencesStore::Writer {
    QString path;
    std::mutex mutex;
    quint64 issued = 0;   // the newest state handed to a write; counted under the store's lock
    quint64 written = 0;  // the newest state on disk
    std::atomic<int> writes{0};
    std::atomic<bool> lastFailed{false};  // a worker's write of setSoon's values failed

    // Throws PreferencesError; a state older than the one on disk is not written.
    void write(const QByteArray& bytes, quint64 state) {
        std::lock_guard lock(mutex);
        // Pool tasks can run late: if writeSoon took state 4 and a direct save then wrote state 5,
        // task 4 stops here. State 5 was taken later from the full map, so it already reflects
        // what 4 held.
        if (state <= written) return;
        // QSaveFile writes a temporary file and renames it over the old one on commit. The
        // file holds message text (drafts): only its owner may read it.
        QSaveFile f(path);
        // The permissions are set before any bytes go in, so the text is never in a file others
        // may read. Without a commit QSaveFile drops its temporary file and the old one stays as
        // it was.
        if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            f.write(bytes) < 0 || !f.commit()) {
            throw PreferencesError("could not write " + path.toStdString() + ": " + f.errorString().toStdString());
        }
        written = state;
        lastFailed = false;
        ++writes;
    }
};

namespace {
QByteArray serialized(const std::map<QString, QJsonValue>& values) {
    QJsonObject o;
    for (const auto& [k, v] : values) o.insert(k, v);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
}  // namespace

PreferencesStore::PreferencesStore(QString filePath) : path_(std::move(filePath)), writer_(std::make_shared<Writer>()) {
    writer_->path = path_;
    // An empty path means a store in memory only; a file that does not exist yet is simply an
    // empty store.
    if (path_.isEmpty() || !QFileInfo::exists(path_)) return;
    QFile f(path_);
    QJsonParseError parseError{};
    QJsonDocument doc;
    if (f.open(QIODevice::ReadOnly)) doc = QJsonDocument::fromJson(f.readAll(), &parseError);
    f.close();
    // Covers a failed open, broken JSON and valid JSON whose top level is not an object, because
    // doc stays empty or is no object in each case.
    if (!doc.isObject()) {
        // Never replace a file we could not read: every other preference is in it.
        setAside();
        return;
    }
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) values_[it.key()] = it.value();
}

void PreferencesStore::setAside() {
    const QString aside = path_ + QStringLiteral(".unreadable-") + QString::number(core::clock().nowMs());
    // QFile::rename does not overwrite an existing file, so a copy set aside earlier is never
    // lost; the rename fails instead.
    if (QFile::rename(path_, aside)) {
        qCritical("Preferences file %s could not be read; kept as %s, starting from empty", qPrintable(path_),
                  qPrintable(aside));
        return;
    }
    // From here save() throws, so the direct setters change nothing, while setSoon still changes
    // the values in memory.
    readOnly_ = true;
    qCritical("Preferences file %s could not be read nor set aside; preferences will not be saved", qPrintable(path_));
}

void PreferencesStore::check() const {
    if (failing_) throw PreferencesError("preferences unavailable");
}

PreferencesStore::~PreferencesStore() { flush(); }

// Call with mutex_ held: it guards issued and unsaved_. A store without a path returns without
// error, so its changes live in memory alone.
void PreferencesStore::save(const std::map<QString, QJsonValue>& values) {
    if (path_.isEmpty()) return;
    if (readOnly_) throw PreferencesError("could not write " + path_.toStdString() + ": the file could not be read");
    // A number is used up even when the write fails. Gaps do no harm, since only the order of
    // states is compared.
    writer_->write(serialized(values), ++writer_->issued);
    // values holds every value in force, setSoon's too.
    unsaved_ = false;
}

// Unlike setValue, the change is live before it is saved, and a failed write does not take it
// back. No value means the key is removed.
void PreferencesStore::setSoon(const QString& key, const std::optional<QJsonValue>& value) {
    std::lock_guard lock(mutex_);
    check();
    if (value) values_[key] = *value;
    else values_.erase(key);
    if (path_.isEmpty() || readOnly_) return;
    unsaved_ = true;
    // A running timer is not restarted, so a steady stream of changes shares one write but cannot
    // keep putting it off.
    if (!soonTimer_.isActive()) soonTimer_ = core::clock().singleShot(kSoonWriteMs, [this] { writeSoon(); });
}

void PreferencesStore::writeSoon() {
    QByteArray bytes;
    quint64 state = 0;
    {
        std::lock_guard lock(mutex_);
        // A direct save or flush since the timer began has already written the pending values,
        // unless a worker's write failed and must be repeated.
        if (!unsaved_ && !writer_->lastFailed) return;
        bytes = serialized(values_);
        // The number is taken under the same lock as the snapshot, so a higher number always means
        // later contents. The disk is left for after the lock, so readers do not wait for it.
        state = ++writer_->issued;
        unsaved_ = false;
    }
    // Captures the writer and not this, because the store may be gone when the task runs.
    QThreadPool::globalInstance()->start([writer = writer_, bytes = std::move(bytes), state] {
        try {
            writer->write(bytes, state);
        } catch (const PreferencesError& e) {
            // An exception must not leave a pool task. The flag makes the next writeSoon or flush
            // write again even if nothing else has changed.
            writer->lastFailed = true;
            qWarning("Preferences: %s; tried again with the next change", e.what());
        }
    });
}

// Writes on the calling thread what setSoon left pending. Errors are logged and not thrown, since
// the destructor calls this too.
void PreferencesStore::flush() {
    std::lock_guard lock(mutex_);
    if (path_.isEmpty() || readOnly_ || failing_ || (!unsaved_ && !writer_->lastFailed)) return;
    try {
        save(values_);
    } catch (const PreferencesError& e) {
        qWarning("Preferences: %s", e.what());
    }
}

int PreferencesStore::fileWrites() const { return writer_->writes; }

std::optional<QJsonValue> PreferencesStore::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    check();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

QStringList PreferencesStore::keysWithPrefix(const QString& prefix) const {
    std::lock_guard lock(mutex_);
    check();
    QStringList keys;
    // The map is sorted, so keys sharing a prefix lie side by side: for "chat." the walk starts at
    // the first such key and ends at the first other one. An empty prefix lists every key.
    for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.startsWith(prefix); ++it)
        keys.append(it->first);
    return keys;
}

// A change goes live only once it is saved, so a failed save leaves the old values.
void PreferencesStore::setValue(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    check();
    auto next = values_;
    next[key] = value;
    save(next);
    values_ = std::move(next);
}

void PreferencesStore::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    check();
    // Removing an absent key costs no write.
    if (!values_.count(key)) return;
    auto next = values_;
    next.erase(key);
    save(next);
    values_ = std::move(next);
}

std::optional<QJsonValue> PreferencesStore::update(const QString& key, const Change& change) {
    std::lock_guard lock(mutex_);
    check();
    auto it = values_.find(key);
    const std::optional<QJsonValue> current = it == values_.end() ? std::nullopt : std::optional(it->second);
    // change runs with the lock held, so no other thread can alter the value between reading it
    // and storing the result.
    std::optional<QJsonValue> wanted = change(current);
    // An unchanged value, or a key absent before and after, is not written.
    if (wanted == current) return wanted;
    auto next = values_;
    if (wanted) next[key] = *wanted;
    else next.erase(key);
    save(next);
    values_ = std::move(next);
    return wanted;
}

void PreferencesStore::clear() {
    std::lock_guard lock(mutex_);
    check();
    // Saves the empty map first, so a failed write leaves the values in memory as they were.
    save({});
    values_.clear();
}

void PreferencesStore::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

Preferences& Preferences::instance() {
    static Preferences p;
    return p;
}

void Preferences::install(PreferencesStore* store) { installedSync.store(store, std::memory_order_release); }

PreferencesStore& Preferences::store() const {
    PreferencesStore* s = installedSync.load(std::memory_order_acquire);
    return s ? *s : fileStore("velm_preferences.json");
}

std::optional<QString> Preferences::getString(const QString& key) const { return asString(store().value(key), key); }
std::optional<bool> Preferences::getBool(const QString& key) const { return asBool(store().value(key), key); }
std::optional<qint64> Preferences::getInt(const QString& key) const { return asInt(store().value(key), key); }
QStringList Preferences::keysWithPrefix(const QString& prefix) const { return store().keysWithPrefix(prefix); }
void Preferences::setString(const QString& key, const QString& value) { store().setValue(key, value); }
void Preferences::setInt(const QString& key, qint64 value) { store().setValue(key, value); }
std::optional<QJsonValue> Preferences::update(const QString& key, const PreferencesStore::Change& change) {
    return store().update(key, change);
}
void Preferences::setBool(const QString& key, bool value) { store().setValue(key, value); }
void Preferences::remove(const QString& key) { store().remove(key); }
void Preferences::setStringSoon(const QString& key, const QString& value) { store().setSoon(key, value); }
// In setSoon a missing value stands for removal.
void Preferences::removeSoon(const QString& key) { store().setSoon(key, std::nullopt); }
void Preferences::flush() { store().flush(); }

AsyncPreferences& AsyncPreferences::instance() {
    static AsyncPreferences p;
    return p;
}

void AsyncPreferences::install(PreferencesStore* store) { installedAsync.store(store, std::memory_order_release); }

PreferencesStore& AsyncPreferences::store() const {
    PreferencesStore* s = installedAsync.load(std::memory_order_acquire);
    return s ? *s : fileStore("velm_preferences_async.json");
}

// These tasks never suspend: the work is done on the calling thread before the task is returned,
// and an error surfaces when it is awaited. Parameters are taken by value so the coroutine holds
// its own copies.
QCoro::Task<std::optional<QString>> AsyncPreferences::getString(QString key) const {
    co_return asString(store().value(key), key);
}
QCoro::Task<std::optional<bool>> AsyncPreferences::getBool(QString key) const {
    co_return asBool(store().value(key), key);
}
QCoro::Task<QStringList> AsyncPreferences::keysWithPrefix(QString prefix) const {
    co_return store().keysWithPrefix(prefix);
}
QCoro::Task<> AsyncPreferences::setString(QString key, QString value) {
    store().setValue(key, value);
    co_return;
}
QCoro::Task<> AsyncPreferences::setBool(QString key, bool value) {
    store().setValue(key, value);
    co_return;
}
QCoro::Task<> AsyncPreferences::remove(QString key) {
    store().remove(key);
    co_return;
}
QCoro::Task<std::optional<QJsonValue>> AsyncPreferences::update(QString key, PreferencesStore::Change change) {
    co_return store().update(key, change);
}

}  // namespace velm::platform
