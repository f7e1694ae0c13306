#include "velm_chat/services/transfer/streaming_upload.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <stdexcept>

namespace velm::chat::streaming_upload {

QCoro::Task<> postFile(QUrl url, Headers headers, QString filePath) {
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("cannot read " + filePath + ": " + file->errorString()).toStdString());
    }
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    headers.clear();
    // Declared before the reply so that the reply (its child) goes first; a forced close
    // drops the connections.
    auto client = std::make_unique<QNetworkAccessManager>();
    std::unique_ptr<QNetworkReply> reply(client->post(request, file.get()));
    if (!reply->isFinished()) co_await qCoro(reply.get()).waitForFinished();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() <= 0) {
        const QString error = reply->errorString();
        reply.reset();
        client.reset();
        throw std::runtime_error(("Storage upload failed: " + error).toStdString());
    }
    const int code = status.toInt();
    const QByteArray raw = reply->readAll();
    reply.reset();
    client.reset();
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString body = utf8.decode(raw);
    if (utf8.hasError()) throw std::runtime_error("Storage upload failed: the answer is not UTF-8");
    if (code < 200 || code > 299) {
        throw std::runtime_error(("Storage upload failed (" + QString::number(code) + "): " + body).toStdString());
    }
}

}  // namespace velm::chat::streaming_upload
