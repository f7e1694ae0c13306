#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QUuid>

#include <memory>

namespace velm::bench {

// One line "KEY=value" of a running local backend's env file (scripts/devbackend start
// writes SUPABASE_URL and SUPABASE_ANON_KEY there); empty when it is not there.
inline QByteArray readDevbackendEnv(const QString& dir, const QByteArray& key) {
    QFile f(QDir(dir).filePath("env"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const auto& line : f.readAll().split('\n')) {
        if (line.startsWith(key + "=")) return line.mid(key.size() + 1).trimmed();
    }
    return {};
}

struct Account {
    QString id;
    QString email;
    QString password;
    QString token;
};

// Blocking helpers are fine here: this is a stand-alone program, not library code.
struct Http {
    QString url;
    QByteArray anonKey;
    QNetworkAccessManager nam;

    QNetworkRequest request(const QString& path, const QString& bearer = {}) {
        QNetworkRequest r(QUrl(url + path));
        r.setRawHeader("apikey", anonKey);
        r.setRawHeader("Content-Type", "application/json");
        if (!bearer.isEmpty()) r.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
        return r;
    }
    QJsonValue postNow(const QString& path, const QJsonObject& body, const QString& bearer = {}) {
        std::unique_ptr<QNetworkReply> reply(nam.post(request(path, bearer), QJsonDocument(body).toJson()));
        while (!reply->isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        // Wrapped, so that a bare value (a procedure's text answer) parses too.
        const QJsonArray wrapped = QJsonDocument::fromJson("[" + reply->readAll() + "]").array();
        return wrapped.isEmpty() ? QJsonValue() : wrapped.first();
    }
    Account signUp(const QString& prefix) {
        const QString name = prefix + "_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        Account a{{}, name.toLower() + "@velm.local", "pw-" + name + "-123456", {}};
        const QJsonObject o =
            postNow("/auth/v1/signup", {{"email", a.email}, {"password", a.password}, {"data", QJsonObject{{"username", name}}}})
                .toObject();
        a.id = o.value("user").toObject().value("id").toString();
        a.token = o.value("access_token").toString();
        return a;
    }
};

}  // namespace velm::bench
