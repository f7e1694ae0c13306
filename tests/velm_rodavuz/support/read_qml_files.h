#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlEngine>
#include <QSet>
#include <QString>
#include <QUrl>

namespace velm::test {

// Keeps the names of the QML files an engine reads while it lives (the engine's loader
// thread reads them too).
class ReadQmlFiles final : public QQmlAbstractUrlInterceptor {
public:
    explicit ReadQmlFiles(QQmlEngine& engine) : engine_(engine) { engine_.addUrlInterceptor(this); }
    ~ReadQmlFiles() override { engine_.removeUrlInterceptor(this); }
    ReadQmlFiles(const ReadQmlFiles&) = delete;
    ReadQmlFiles& operator=(const ReadQmlFiles&) = delete;

    QUrl intercept(const QUrl& url, DataType type) override {
        if (type == QmlFile) {
            QMutexLocker lock(&mutex_);
            names_.insert(url.fileName());
        }
        return url;
    }

    bool read(const QString& name) {
        QMutexLocker lock(&mutex_);
        return names_.contains(name);
    }

private:
    QQmlEngine& engine_;
    QMutex mutex_;
    QSet<QString> names_;
};

}  // namespace velm::test
