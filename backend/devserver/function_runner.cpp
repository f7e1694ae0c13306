/*
 * Runs one Node.js process per function call and turns its output into an HTTP reply. run() makes
 * its checks first and answers failures at once; then it writes the request to the process and
 * returns, and the process's signals or the timer deliver the answer later. All of these end in
 * one shared finish step, which keeps running_ right and calls done a single time.
 */
#include "backend/devserver/function_runner.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/http_exchange.h"

#include "core/clock.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <memory>

namespace velm::devserver {
namespace {

HttpReply failure(int status, const QString& code, const QString& message) {
    return HttpReply::json(status, QJsonObject{{"code", code}, {"message", message}});
}

// The function's answer, or a 502 for output that is not one.
HttpReply replyOf(const QByteArray& output) {
    const QJsonDocument doc = QJsonDocument::fromJson(output);
    const QJsonObject o = doc.object();
    const int status = o.value("status").toInt(200);
    // A missing status counts as 200 and a missing body as empty. {"status":201,"body":"ok"} is
    // accepted, but a body that is an object or null gives the 502, so a function must turn its
    // JSON into a string itself.
    if (!doc.isObject() || status < 100 || status > 599 || !(o.value("body").isString() || o.value("body").isUndefined())) {
        return failure(502, "BAD_RESPONSE", "The function returned an invalid response");
    }
    HttpReply reply;
    reply.status = status;
    const QJsonObject headers = o.value("headers").toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QByteArray name = it.key().toLatin1();
        const QByteArray value = it.value().toString().toUtf8();
        // HttpConnection writes names and values into the head as they are, so a line break would
        // begin a new header line. It also writes Content-Length from the body's size, and a
        // second one could contradict it.
        if (name.isEmpty() || name.contains('\n') || name.contains('\r') || value.contains('\n') || value.contains('\r') ||
            name.compare("content-length", Qt::CaseInsensitive) == 0) {
            continue;
        }
        reply.headers.append({name, value});
    }
    reply.body = o.value("body").toString().toUtf8();
    return reply;
}

}  // namespace

FunctionRunner::FunctionRunner(QString folder, QByteArray secret, qint64 timeoutMs, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), secret_(std::move(secret)), timeoutMs_(timeoutMs) {}

bool FunctionRunner::isFunctionName(const QString& name) {
    // run() builds a file path from the name, so the pattern admits neither dots nor slashes.
    static const QRegularExpression shape(QStringLiteral("^[a-z0-9][a-z0-9_-]{0,62}$"));
    return shape.match(name).hasMatch();
}

// Scans the bytes without parsing or recursion and stops at the first bracket past the bound: with
// bound 2, "[[],[]]" passes and "[[[" is refused at its third bracket. It does not check that
// bracket kinds match.
bool FunctionRunner::nestsDeeperThan(const QByteArray& body, int bound) {
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (quoted) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            if (++depth > bound) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket at depth 0 is ignored; a negative depth would let later
            // nesting go past the bound.
            --depth;
        }
    }
    return false;
}

void FunctionRunner::setEnvironment(const QString& url, const QByteArray& anonKey) {
    url_ = url;
    anonKey_ = anonKey;
}

void FunctionRunner::run(const HttpCall& call, const QString& path, std::function<void(HttpReply)> done) {
    const QString name = path.section(QLatin1Char('/'), 0, 0);
    if (!isFunctionName(name)) return done(failure(404, "NOT_FOUND", "Requested function was not found"));
    const QString script = QDir(folder_).filePath(name + "/index.js");
    if (!QFileInfo(script).isFile()) return done(failure(404, "NOT_FOUND", "Requested function was not found"));
    const Caller caller = identifyCaller(call, secret_);
    if (caller.failure != Caller::Failure::None) return done(failure(401, "UNAUTHORIZED", "Invalid JWT"));
    if (nestsDeeperThan(call.body, kMaxBodyNesting)) {
        return done(failure(400, "BAD_REQUEST", "The request body is nested too deeply"));
    }
    // A function that cannot run or fails answers alike, naming nothing of the server.
    const QString node = QStandardPaths::findExecutable("node");
    if (node.isEmpty()) return done(failure(500, "FUNCTION_ERROR", "The function failed"));
    if (running_ >= kMaxRunning) return done(failure(503, "BUSY", "Too many functions are running"));

    QJsonObject headers;
    for (const auto& [k, v] : call.headers) {
        // The caller's token goes on, as the hosted backend hands it on, so a function can
        // act as its caller; the project key stays behind.
        if (k.compare("apikey", Qt::CaseInsensitive) == 0) continue;
        // Names are put in lower case for the function to look up; of a repeated header the last
        // value is kept.
        headers.insert(QString::fromLatin1(k).toLower(), QString::fromUtf8(v));
    }
    QJsonObject query;
    for (const auto& [k, v] : call.query) query.insert(k, v);
    const QByteArray request = QJsonDocument(QJsonObject{{"method", QString::fromLatin1(call.method)},
                                                         {"path", "/" + path},
                                                         {"query", query},
                                                         {"headers", headers},
                                                         {"body", QString::fromUtf8(call.body)},
                                                         {"auth", caller.claims}})
                                   .toJson(QJsonDocument::Compact);

    auto* process = new QProcess(this);
    // Starts empty, so the function sees just the variables inserted here and none of the
    // devserver's others.
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("SUPABASE_URL", url_);
    env.insert("SUPABASE_ANON_KEY", QString::fromUtf8(anonKey_));
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(QFileInfo(script).absolutePath());
    process->setProcessChannelMode(QProcess::SeparateChannels);

    struct Run {
        std::function<void(HttpReply)> done;
        QByteArray output;
        core::TimerHandle timer;
        bool finished = false;
    };
    auto state = std::make_shared<Run>();
    state->done = std::move(done);
    // Counted only after every early return; from here each run must reach finish, which takes it
    // off again.
    ++running_;
    QPointer<FunctionRunner> self(this);
    auto finish = [self, process, state](HttpReply reply) {
        if (state->finished) return;
        // Set before anything else, since the timer, the output limit and the process's end can
        // each call finish, and only the first may answer.
        state->finished = true;
        state->timer.cancel();
        if (self) --self->running_;
        process->disconnect();
        // deleteLater is used because finish can run inside one of the process's own signals. A
        // process still running is killed and deleted once it has ended, as destroying a QProcess
        // earlier would block the serving thread until then.
        if (process->state() == QProcess::NotRunning) {
            process->deleteLater();
        } else {
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            process->kill();
        }
        state->done(std::move(reply));
    };
    state->timer = core::clock().singleShot(timeoutMs_, [finish]() {
        finish(failure(504, "TIMEOUT", "The function did not answer in time"));
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [process, state, finish]() {
        state->output += process->readAllStandardOutput();
        // Checked as output arrives, so a function that keeps writing is stopped near the 10 MiB
        // limit and not at its end.
        if (state->output.size() > kMaxOutputBytes) finish(failure(502, "BAD_RESPONSE", "The function's answer is too large"));
    });
    connect(process, &QProcess::readyReadStandardError, this, [process]() {
        // Kept to the devserver's log, bounded by what one read brings.
        qWarning("function: %s", process->readAllStandardError().left(4096).constData());
    });
    connect(process, &QProcess::errorOccurred, this, [finish](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so this is its only end. A crash
        // does emit one and is answered there.
        if (error == QProcess::FailedToStart) finish(failure(500, "FUNCTION_ERROR", "The function failed"));
    });
    connect(process, &QProcess::finished, this, [process, state, finish](int code, QProcess::ExitStatus status) {
        // Takes what is still buffered, so the JSON is parsed whole.
        state->output += process->readAllStandardOutput();
        if (status != QProcess::NormalExit || code != 0) {
            finish(failure(500, "FUNCTION_ERROR", "The function failed"));
            return;
        }
        finish(replyOf(state->output));
    });
    process->start(node, {script});
    process->write(request);
    // The channel closes once the request is written, which gives a function reading its input to
    // the end the end of file it waits for.
    process->closeWriteChannel();
}

}  // namespace velm::devserver
