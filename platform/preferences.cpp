#include "platform/preferences.h"

#include "platform/app_folders.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <atomic>
#include <memory>

namespace velm::platform {

namespace {
std::atomic<PreferencesStore*> installedSync{nullptr};
std::atomic<PreferencesStore*> installedAsync{nullptr};

PreferencesStore& fileStore(const char* name) {
    // One store per file for the whole process; made on first use.
    static std::mutex m;
    static std::map<QString, std::unique_ptr<PreferencesStore>> stores;
    std::lock_guard lock(m);
    QString path = AppFolders::instance().applicationSupport() + QLatin1Char('/') + QLatin1String(name);
    auto& s = stores[path];
    if (!s) s = std::make_unique<PreferencesStore>(path);
    return *s;
}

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
}  // namespace

PreferencesStore::PreferencesStore(QString filePath) : path_(std::move(filePath)) {
    if (path_.isEmpty()) return;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = o.begin(); it != o.end(); ++it) values_[it.key()] = it.value();
}

void PreferencesStore::check() const {
    if (failing_) throw PreferencesError("preferences unavailable");
}

void PreferencesStore::save() const {
    if (path_.isEmpty()) return;
    QJsonObject o;
    for (const auto& [k, v] : values_) o.insert(k, v);
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) < 0 ||
        !f.commit()) {
        throw PreferencesError("could not write " + path_.toStdString() + ": " + f.errorString().toStdString());
    }
}

std::optional<QJsonValue> PreferencesStore::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    check();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void PreferencesStore::setValue(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    check();
    values_[key] = value;
    save();
}

void PreferencesStore::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    check();
    if (values_.erase(key)) save();
}

void PreferencesStore::clear() {
    std::lock_guard lock(mutex_);
    check();
    values_.clear();
    save();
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
void Preferences::setString(const QString& key, const QString& value) { store().setValue(key, value); }
void Preferences::setBool(const QString& key, bool value) { store().setValue(key, value); }
void Preferences::remove(const QString& key) { store().remove(key); }

AsyncPreferences& AsyncPreferences::instance() {
    static AsyncPreferences p;
    return p;
}

void AsyncPreferences::install(PreferencesStore* store) { installedAsync.store(store, std::memory_order_release); }

PreferencesStore& AsyncPreferences::store() const {
    PreferencesStore* s = installedAsync.load(std::memory_order_acquire);
    return s ? *s : fileStore("velm_preferences_async.json");
}

QCoro::Task<std::optional<QString>> AsyncPreferences::getString(QString key) const {
    co_return asString(store().value(key), key);
}
QCoro::Task<std::optional<bool>> AsyncPreferences::getBool(QString key) const {
    co_return asBool(store().value(key), key);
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

}  // namespace velm::platform
