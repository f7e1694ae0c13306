#pragma once

#include "backend/devserver/http_exchange.h"
#include "backend/devserver/http_limits.h"

#include <QByteArray>
#include <QByteArrayView>

namespace velm::devserver {

// Reads HTTP/1.x requests from a byte stream, bounded by the limits: request line and
// headers by size and count, the body by its Content-Length, which must be stated once
// and unambiguously. Anything malformed ends the stream with a 4xx/5xx status; nothing
// past a refused size is buffered.
class HttpRequestReader {
public:
    enum class State { Idle, ReadingHead, ReadingBody, Complete, Failed };

    explicit HttpRequestReader(HttpLimits limits) : limits_(limits) {}

    // Takes bytes from the stream; answers how many it took (the rest belongs to a
    // later request and is offered again after take()).
    qsizetype feed(QByteArrayView bytes);
    State state() const { return state_; }

    // Complete: the request, and the reader set for the next one.
    HttpCall take();
    bool keepAlive() const { return keepAlive_; }
    // ReadingBody: the client waits for "100 Continue" before it sends the body.
    bool expectsContinue() const { return expectContinue_; }

    // Failed: the status to answer and why.
    int failureStatus() const { return failureStatus_; }
    const QString& failureMessage() const { return failureMessage_; }

private:
    void parseHead(QByteArrayView head);
    void fail(int status, QString message);

    HttpLimits limits_;
    State state_ = State::Idle;
    QByteArray buffer_;
    HttpCall call_;
    qint64 bodyLength_ = 0;
    bool keepAlive_ = true;
    bool expectContinue_ = false;
    int failureStatus_ = 0;
    QString failureMessage_;
};

}  // namespace velm::devserver
