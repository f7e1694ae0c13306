#pragma once

#include "supabase/backend_endpoint.h"

#include <QByteArray>
#include <QJsonValue>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {

struct UploadOptions {
    QString cacheControl = QStringLiteral("3600");  // seconds
    bool upsert = false;
    std::optional<QString> contentType;
    std::optional<qint64> timeoutMs;
};

// Storage objects (/storage/v1/object/<bucket>/<path>). Refusals throw StorageException;
// the transport's failures pass through.
class StorageClient {
public:
    explicit StorageClient(BackendEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    // Answers the object's key ("bucket/path").
    QCoro::Task<QString> upload(QString bucket, QString path, QByteArray data, UploadOptions options = {}) const;
    // onProgress hears the bytes received and expected (-1: not known) as they arrive.
    QCoro::Task<QByteArray> download(QString bucket, QString path, std::optional<qint64> timeoutMs = {},
                                     std::function<void(qint64, qint64)> onProgress = {}) const;
    // An object of a public bucket by its public address, which no row-level policy limits.
    QCoro::Task<QByteArray> downloadPublic(QString bucket, QString path, std::optional<qint64> timeoutMs = {}) const;
    // Answers the removed objects as the service lists them.
    QCoro::Task<QJsonValue> remove(QString bucket, QStringList paths) const;
    QCoro::Task<bool> exists(QString bucket, QString path) const;
    QUrl publicUrl(const QString& bucket, const QString& path) const;

private:
    BackendEndpoint endpoint_;
};

}  // namespace velm::supabase
