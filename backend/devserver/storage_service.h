#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::devserver {

class PgConnection;
struct Caller;
struct HttpCall;
struct HttpReply;

// The object endpoints under /storage/v1/object: upload (and upsert), download (public
// and authenticated), remove. Object rows live in storage.objects, where the caller's
// role and claims meet the policies; the bytes live in <folder>/<object id>, so no
// object name ever reaches the file system.
class StorageService {
public:
    // db connects as a role that may only become the API roles; ownerDb reads the buckets.
    StorageService(PgConnection& db, PgConnection& ownerDb, QByteArray secret, QString folder);

    // path: the part after /storage/v1/.
    HttpReply handle(const HttpCall& call, const QString& path);

private:
    struct Bucket {
        bool isPublic = false;
        std::optional<qint64> sizeLimit;
        QStringList allowedTypes;  // media types, lower case; empty: any
    };
    std::optional<Bucket> bucket(const QString& id);
    HttpReply upload(const HttpCall& call, const Caller& caller, const QString& bucketId, const QString& name, bool upsert);
    HttpReply download(const HttpCall& call, const Caller* caller, const QString& bucketId, const QString& name);
    HttpReply remove(const Caller& caller, const QString& bucketId, const QStringList& names);
    QString filePath(const QString& id) const;
    template <typename F>
    auto asCaller(const Caller& caller, F&& body);

    PgConnection& db_;
    PgConnection& ownerDb_;
    QByteArray secret_;
    QString folder_;
};

}  // namespace velm::devserver
