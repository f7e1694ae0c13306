/*
 * Stores, serves and removes objects whose bytes lie in a folder and whose names, types and owners
 * lie in storage.objects. The row's id is the file's name, which links the two. handle() checks
 * bucket, caller and object name, then hands over to upload(), download() or remove(). Their work
 * on rows goes through asCaller(), so the database decides what a caller may do, while bucket
 * settings and public downloads use the owner connection. Files and rows cannot change in one
 * transaction, so a new file is written before its row and an old one deleted after its row is
 * gone.
 */
#include "backend/devserver/storage_service.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/object_name.h"
#include "backend/devserver/pg_connection.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

namespace velm::devserver {
namespace {

// Upper limit for the names in one list removal.
constexpr int kMaxRemovals = 1000;

// A refusal in the storage service's form {statusCode, error, message}.
HttpReply storageError(int status, const QString& error, const QString& message) {
    return HttpReply::json(status, QJsonObject{{"statusCode", QString::number(status)}, {"error", error}, {"message", message}});
}

// Maps the SQL state to a reply. State 42501 comes from the database or from upload(), which
// raises it itself for an update that changed nothing.
HttpReply databaseError(const PgError& e) {
    if (e.sqlState == "23505") return storageError(409, "Duplicate", "The resource already exists");
    if (e.sqlState == "42501") return storageError(403, "Unauthorized", "new row violates row-level security policy");
    // A removed device or a deleted account: the message names which.
    if (e.sqlState == "28000") return storageError(403, "Unauthorized", e.message);
    if (e.sqlState.startsWith("08")) return storageError(503, "DatabaseError", e.message);
    return storageError(400, "DatabaseError", e.message);
}

// Used for a missing row as well as a missing file. A row that row-level security hides from the
// caller gives the same answer as one that does not exist.
HttpReply notFound() { return storageError(404, "not_found", "Object not found"); }

// "Image/JPEG; charset=x" -> "image/jpeg".
QString mediaTypeOf(const QByteArray& contentType) {
    return QString::fromUtf8(contentType).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

}  // namespace

StorageService::StorageService(PgConnection& db, PgConnection& ownerDb, QByteArray secret, QString folder)
    : db_(db), ownerDb_(ownerDb), secret_(std::move(secret)), folder_(std::move(folder)) {
    QDir().mkpath(folder_);
}

// Takes the id from the database row, not the object's name, so slashes in a name create no
// subfolders.
QString StorageService::filePath(const QString& id) const { return QDir(folder_).filePath(id); }

// Runs body in a transaction that carries the caller's role and claims, and returns what body
// returns. The settings exist on db_ alone, so body must query through db_; ownerDb_ would bypass
// the role. They are local to the transaction and end with it.
template <typename F>
auto StorageService::asCaller(const Caller& caller, F&& body) {
    return db_.transaction([&] {
        db_.exec("SELECT public.require_live_caller($3, $4), set_config('role', $1, true),"
                 " set_config('request.jwt.claims', $2, true)",
                 {caller.role.toUtf8(), QJsonDocument(caller.claims).toJson(QJsonDocument::Compact),
                  caller.sessionId(), caller.userId()});
        return body();
    });
}

std::optional<StorageService::Bucket> StorageService::bucket(const QString& id) {
    // array_to_json turns the SQL array into text that the JSON parser below can read.
    const auto result = ownerDb_.exec("SELECT public, file_size_limit, array_to_json(allowed_mime_types)::text"
                                      " FROM storage.buckets WHERE id = $1",
                                      {id.toUtf8()});
    if (result.rows.isEmpty()) return std::nullopt;
    Bucket b;
    b.isPublic = result.rows[0].value(0).value_or("f") == "t";
    // A null limit leaves sizeLimit unset, which upload() takes as no limit.
    if (result.rows[0].value(1)) b.sizeLimit = result.rows[0].value(1)->toLongLong();
    // A null list becomes an empty one, which means that the bucket takes any type. Lower case
    // makes the entries comparable with what mediaTypeOf() returns.
    for (const auto& type : QJsonDocument::fromJson(result.rows[0].value(2).value_or("[]")).array()) {
        b.allowedTypes.append(type.toString().toLower());
    }
    return b;
}

HttpReply StorageService::handle(const HttpCall& call, const QString& path) {
    if (!path.startsWith(QLatin1String("object/"))) return storageError(404, "not_found", "Not found");
    // Drops "object", keeping the slash out as well: "object/public/pics/a/b.png" becomes public,
    // pics, a, b.png, and after the prefix is removed the bucket is pics and the name a/b.png.
    QStringList parts = path.mid(7).split(QLatin1Char('/'));
    bool publicRoute = false;
    // The size test keeps "object/public" as a bucket named public, since no other part follows
    // that could be the bucket.
    if (parts.size() > 1 && (parts[0] == QLatin1String("public") || parts[0] == QLatin1String("authenticated"))) {
        publicRoute = parts[0] == QLatin1String("public");
        parts.removeFirst();
    }
    const QString bucketId = parts.value(0);
    const QString name = parts.mid(1).join(QLatin1Char('/'));
    if (!isBucketId(bucketId)) return storageError(400, "InvalidBucketName", "The bucket name is invalid");
    try {
        if (!bucket(bucketId)) return storageError(404, "Bucket not found", "Bucket not found");
        const bool reading = call.method == "GET" || call.method == "HEAD";
        if (publicRoute) {
            if (!reading) return storageError(405, "MethodNotAllowed", "Method not allowed");
            if (!isObjectName(name)) return storageError(400, "InvalidKey", "Invalid key: " + name);
            // The null caller tells download() to require a public bucket instead of asking
            // row-level security.
            return download(call, nullptr, bucketId, name);
        }
        const Caller caller = identifyCaller(call, secret_);
        if (caller.failure != Caller::Failure::None) return storageError(400, "InvalidJWT", "invalid JWT");
        // A DELETE on the bucket alone carries its object names in the body, under "prefixes".
        // They are used as full names, not as beginnings of names.
        if (call.method == "DELETE" && name.isEmpty()) {
            const QJsonValue prefixes = QJsonDocument::fromJson(call.body).object().value("prefixes");
            if (!prefixes.isArray() || prefixes.toArray().size() > kMaxRemovals) {
                return storageError(400, "InvalidRequest", "the body needs a list of prefixes");
            }
            QStringList names;
            for (const auto& p : prefixes.toArray()) {
                // All names are checked before anything is removed, so one invalid name refuses
                // the whole list.
                if (!p.isString() || !isObjectName(p.toString())) {
                    return storageError(400, "InvalidKey", "Invalid key: " + p.toString());
                }
                names.append(p.toString());
            }
            return remove(caller, bucketId, names);
        }
        if (!isObjectName(name)) return storageError(400, "InvalidKey", "Invalid key: " + name);
        if (reading) return download(call, &caller, bucketId, name);
        // POST replaces an existing object only with the x-upsert header set to "true"; PUT may
        // replace in any case.
        if (call.method == "POST") return upload(call, caller, bucketId, name, call.header("x-upsert") == "true");
        if (call.method == "PUT") return upload(call, caller, bucketId, name, true);
        if (call.method == "DELETE") return remove(caller, bucketId, {name});
        return storageError(405, "MethodNotAllowed", "Method not allowed");
    } catch (const PgError& e) {
        return databaseError(e);
    }
}

HttpReply StorageService::upload(const HttpCall& call, const Caller& caller, const QString& bucketId, const QString& name,
                                 bool upsert) {
    const auto b = bucket(bucketId);
    // Tested before a file is created, so an oversized upload leaves nothing behind.
    if (b->sizeLimit && call.body.size() > *b->sizeLimit) {
        return storageError(413, "Payload too large", "The object exceeded the maximum allowed size");
    }
    QByteArray mimetype = call.header("content-type");
    if (mimetype.isEmpty()) mimetype = "application/octet-stream";
    // A bucket of pictures takes pictures only: anything else would be served from this
    // origin as what its uploader said it is.
    if (!b->allowedTypes.isEmpty()) {
        const QString type = mediaTypeOf(mimetype);
        if (!b->allowedTypes.contains(type)) {
            return storageError(415, "invalid_mime_type", "mime type " + type + " is not supported");
        }
        // In a bucket with a type list the bare type is stored: "Image/PNG; x=y" is kept as
        // "image/png". Without a list the header is stored as sent.
        mimetype = type.toUtf8();
    }
    // A replacement gets a new id too, so the old file stays untouched until the row points to the
    // new one.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSaveFile file(filePath(id));
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
    // leaves no partial object under this id.
    if (!file.open(QIODevice::WriteOnly) || file.write(call.body) != call.body.size() || !file.commit()) {
        return storageError(500, "InternalError", "cannot store the object");
    }
    const QByteArray metadata = QJsonDocument(QJsonObject{{"size", qint64(call.body.size())},
                                                          {"mimetype", QString::fromUtf8(mimetype)},
                                                          {"cacheControl", QString::fromUtf8(call.header("cache-control"))}})
                                    .toJson(QJsonDocument::Compact);
    // The id of the file that an upsert made obsolete; stays empty for a new object.
    std::optional<QString> replaced;
    try {
        replaced = asCaller(caller, [&]() -> std::optional<QString> {
            const QList<SqlValue> params{bucketId.toUtf8(), name.toUtf8(), id.toUtf8(), metadata};
            if (upsert) {
                const auto old = db_.exec("SELECT id FROM storage.objects WHERE bucket_id = $1 AND name = $2", {params[0], params[1]});
                if (!old.rows.isEmpty()) {
                    const auto updated = db_.exec("UPDATE storage.objects SET id = $3::uuid, metadata = $4::jsonb, updated_at = now()"
                                                  " WHERE bucket_id = $1 AND name = $2",
                                                  params);
                    // Row-level security can leave a row visible but not updatable, and the UPDATE
                    // then changes 0 rows without an error. Without this check the client would
                    // get a 200 although the row still points to the old file.
                    if (updated.affected != 1) {
                        PgError refused;
                        refused.sqlState = "42501";
                        throw refused;
                    }
                    return QString::fromUtf8(old.rows[0].value(0).value_or(""));
                }
            }
            db_.exec("INSERT INTO storage.objects (bucket_id, name, id, metadata, owner)"
                     " VALUES ($1, $2, $3::uuid, $4::jsonb, auth.uid())",
                     params);
            return std::nullopt;
        });
    } catch (const PgError& e) {
        // No row refers to the new file after a failure, so nothing else would ever remove it.
        QFile::remove(filePath(id));
        return databaseError(e);
    }
    // Must wait until the transaction is over: had it been rolled back, the old row would still
    // need this file.
    if (replaced) QFile::remove(filePath(*replaced));
    return HttpReply::json(200, QJsonObject{{"Key", bucketId + '/' + name}, {"Id", id}});
}

HttpReply StorageService::download(const HttpCall& call, const Caller* caller, const QString& bucketId, const QString& name) {
    const QByteArray sql = "SELECT id, metadata->>'mimetype', metadata->>'cacheControl' FROM storage.objects"
                           " WHERE bucket_id = $1 AND name = $2";
    const QList<SqlValue> params{bucketId.toUtf8(), name.toUtf8()};
    PgResult found;
    // With a caller, row-level security decides whether the row is found. Without one, the owner
    // connection sees all rows, so the bucket's public flag has to be checked first.
    if (caller) {
        found = asCaller(*caller, [&] { return db_.exec(sql, params); });
    } else {
        if (!bucket(bucketId)->isPublic) return storageError(400, "InvalidRequest", "The bucket is not public");
        found = ownerDb_.exec(sql, params);
    }
    if (found.rows.isEmpty()) return notFound();
    QFile file(filePath(QString::fromUtf8(found.rows[0].value(0).value_or(""))));
    if (!file.open(QIODevice::ReadOnly)) return notFound();
    // What a typed bucket holds of another type (stored before its types were set) goes out
    // as plain bytes; no reader may guess a type of its own.
    QByteArray type = found.rows[0].value(1).value_or("application/octet-stream");
    const QStringList allowed = bucket(bucketId)->allowedTypes;
    // In a bucket that allows only image/png, an object stored as text/html goes out as
    // application/octet-stream. An empty list leaves the type as stored.
    if (!allowed.isEmpty() && !allowed.contains(mediaTypeOf(type))) type = "application/octet-stream";
    HttpReply reply;
    reply.status = 200;
    reply.headers.append({"Content-Type", type});
    reply.headers.append({"X-Content-Type-Options", QByteArray("nosniff")});
    const QByteArray cache = found.rows[0].value(2).value_or("");
    if (!cache.isEmpty()) reply.headers.append({"Cache-Control", cache});
    // HEAD gets the same status and headers, but the file is not read.
    if (call.method != "HEAD") reply.body = file.readAll();
    return reply;
}

HttpReply StorageService::remove(const Caller& caller, const QString& bucketId, const QStringList& names) {
    QJsonArray list;
    for (const auto& n : names) list.append(n);
    const auto removed = asCaller(caller, [&] {
        // The names travel as one JSON parameter, however many there are, and a name listed twice
        // still matches its row once. RETURNING lists the rows actually deleted, so names that do
        // not exist or that the caller may not delete are simply absent from it.
        return db_.exec("DELETE FROM storage.objects WHERE bucket_id = $1"
                        " AND name IN (SELECT jsonb_array_elements_text($2::jsonb))"
                        " RETURNING id, name, bucket_id, owner, metadata::text, created_at, updated_at",
                        {bucketId.toUtf8(), QJsonDocument(list).toJson(QJsonDocument::Compact)});
    });
    QJsonArray out;
    for (const auto& row : removed.rows) {
        // Runs after the transaction and only for returned ids, so a refused removal keeps its
        // file.
        QFile::remove(filePath(QString::fromUtf8(row.value(0).value_or(""))));
        out.append(QJsonObject{{"id", QString::fromUtf8(row.value(0).value_or(""))},
                               {"name", QString::fromUtf8(row.value(1).value_or(""))},
                               {"bucket_id", QString::fromUtf8(row.value(2).value_or(""))},
                               {"owner", row.value(3) ? QJsonValue(QString::fromUtf8(*row.value(3))) : QJsonValue()},
                               {"metadata", QJsonDocument::fromJson(row.value(4).value_or("null")).object()},
                               {"created_at", QString::fromUtf8(row.value(5).value_or(""))},
                               {"updated_at", QString::fromUtf8(row.value(6).value_or(""))}});
    }
    // Three names of which two could be deleted give status 200 and two entries; with none deleted
    // the list is empty.
    return HttpReply::rawJson(200, QJsonDocument(out).toJson(QJsonDocument::Compact));
}

}  // namespace velm::devserver
