#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace velm::devserver {

struct HttpCall;
struct HttpReply;

// Runs the functions of /functions/v1/<name>: each is <folder>/<name>/index.js, run by
// Node.js with the request as one JSON object on its standard input
// {method, path, query, headers, body, auth} and answering one JSON object on its standard
// output {status, headers, body}. A run past the time-out is killed.
class FunctionRunner : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxOutputBytes = 10 << 20;
    static constexpr int kMaxRunning = 8;
    // Arrays and objects in a body nest at most this deep; a deeper one is refused with 400
    // before any function reads it.
    static constexpr int kMaxBodyNesting = 64;

    FunctionRunner(QString folder, QByteArray secret, qint64 timeoutMs, QObject* parent = nullptr);

    // Names are lower-case letters, digits, "-" and "_", starting with a letter or digit.
    static bool isFunctionName(const QString& name);
    // Whether the body's brackets, outside its JSON strings, nest deeper than bound.
    static bool nestsDeeperThan(const QByteArray& body, int bound);

    // path: the part after /functions/v1/. done is called once, on this thread.
    void run(const HttpCall& call, const QString& path, std::function<void(HttpReply)> done);
    // The environment the functions see besides PATH.
    void setEnvironment(const QString& url, const QByteArray& anonKey);

private:
    QString folder_;
    QByteArray secret_;
    qint64 timeoutMs_;
    QString url_;
    QByteArray anonKey_;
    int running_ = 0;
};

}  // namespace velm::devserver
