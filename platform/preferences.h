#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <mutex>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace velm::platform {

// A stored value of another type than the one asked for.
class PreferenceTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The small key-value store of settings that are not secret, shared by every thread of
// the process. It answers both synchronously and as tasks; both reach the same entries.
class Preferences {
public:
    virtual ~Preferences() = default;

    virtual std::optional<QJsonValue> value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QJsonValue& value) = 0;
    virtual void remove(const QString& key) = 0;

    // Typed reads: none when absent; PreferenceTypeError when the value has another type.
    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    void setString(const QString& key, const QString& value) { setValue(key, value); }
    void setBool(const QString& key, bool value) { setValue(key, value); }

    QCoro::Task<std::optional<QString>> getStringAsync(QString key);
    QCoro::Task<> setStringAsync(QString key, QString value);
    QCoro::Task<> removeAsync(QString key);

    // The store in force: a JSON file in the application-support folder unless a test
    // installed another (not owned; nullptr restores the file store).
    static Preferences& instance();
    static void install(Preferences* preferences);
};

class InMemoryPreferences final : public Preferences {
public:
    std::optional<QJsonValue> value(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;
    void remove(const QString& key) override;

private:
    mutable std::mutex mutex_;
    QJsonObject entries_;
};

// Every entry in one JSON object file, rewritten whole and atomically on each change.
class FilePreferences final : public Preferences {
public:
    explicit FilePreferences(QString path);
    std::optional<QJsonValue> value(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;
    void remove(const QString& key) override;

    static constexpr const char* kFileName = "preferences.json";

private:
    void load() const;
    void save() const;

    QString path_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable QJsonObject entries_;
};

}  // namespace velm::platform
