#include "platform/preferences.h"

#include "platform/app_folders.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include <atomic>

namespace velm::platform {

namespace {
std::atomic<Preferences*> installed{nullptr};
}  // namespace

Preferences& Preferences::instance() {
    Preferences* p = installed.load(std::memory_order_acquire);
    if (p) return *p;
    // The folder is read on first use, so a test that installs folders first gets its own.
    static FilePreferences file(AppFolders::instance().applicationSupport() + QLatin1Char('/') +
                                QLatin1String(FilePreferences::kFileName));
    return file;
}

void Preferences::install(Preferences* preferences) { installed.store(preferences, std::memory_order_release); }

std::optional<QString> Preferences::getString(const QString& key) const {
    const auto v = value(key);
    if (!v || v->isNull()) return std::nullopt;
    if (!v->isString()) throw PreferenceTypeError("the preference " + key.toStdString() + " is not text");
    return v->toString();
}

std::optional<bool> Preferences::getBool(const QString& key) const {
    const auto v = value(key);
    if (!v || v->isNull()) return std::nullopt;
    if (!v->isBool()) throw PreferenceTypeError("the preference " + key.toStdString() + " is not a bool");
    return v->toBool();
}

QCoro::Task<std::optional<QString>> Preferences::getStringAsync(QString key) { co_return getString(key); }

QCoro::Task<> Preferences::setStringAsync(QString key, QString value) {
    setString(key, value);
    co_return;
}

QCoro::Task<> Preferences::removeAsync(QString key) {
    remove(key);
    co_return;
}

std::optional<QJsonValue> InMemoryPreferences::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    if (!entries_.contains(key)) return std::nullopt;
    return entries_.value(key);
}

void InMemoryPreferences::setValue(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    entries_.insert(key, value);
}

void InMemoryPreferences::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    entries_.remove(key);
}

FilePreferences::FilePreferences(QString path) : path_(std::move(path)) {}

void FilePreferences::load() const {
    if (loaded_) return;
    QFile f(path_);
    if (f.open(QIODevice::ReadOnly)) entries_ = QJsonDocument::fromJson(f.readAll()).object();
    loaded_ = true;
}

void FilePreferences::save() const {
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path_.toStdString());
    f.write(QJsonDocument(entries_).toJson(QJsonDocument::Compact));
    if (!f.commit()) throw std::runtime_error("cannot write " + path_.toStdString());
}

std::optional<QJsonValue> FilePreferences::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    load();
    if (!entries_.contains(key)) return std::nullopt;
    return entries_.value(key);
}

void FilePreferences::setValue(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    load();
    entries_.insert(key, value);
    save();
}

void FilePreferences::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    load();
    if (!entries_.contains(key)) return;
    entries_.remove(key);
    save();
}

}  // namespace velm::platform
