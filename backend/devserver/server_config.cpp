/*
 * Turns command-line arguments into a ServerConfig and supplies the key for signing tokens.
 * Options left out keep the defaults of the struct, and parsing stops at the first bad argument
 * with an error text for the caller. Loading the secret comes after parsing, since it needs the
 * data folder and the optional secret file from the finished config; it reports failure by
 * throwing instead.
 */
#include "backend/devserver/server_config.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace velm::devserver {
namespace {

constexpr int kMinSecretBytes = 32;

// Trimming drops the line break that editors put at the end of a file, which would otherwise
// become part of the key.
QByteArray readSecret(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the signing secret " + path.toStdString());
    return file.readAll().trimmed();
}

// Text that is no number converts to 0, so "abc", "0" and "-5" all clear ok. The returned number
// counts only while ok is true.
qint64 positive(const QString& text, bool* ok) {
    const qint64 n = text.toLongLong(ok);
    if (n <= 0) *ok = false;
    return n;
}

}  // namespace

// 2 cores give 4 threads, 8 give 8 and 64 give 16.
int defaultWorkerThreads() { return std::clamp(QThread::idealThreadCount(), 4, 16); }

std::optional<ServerConfig> parseServerArguments(const QStringList& arguments, QString* error) {
    ServerConfig config;
    // Argument 0 is the program's name.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString name = arguments[i];
        if (i + 1 >= arguments.size()) {
            *error = "missing value for " + name;
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like, and the index moves past
        // it so that the loop goes on with the next name. An option given twice keeps its last
        // value.
        const QString value = arguments[++i];
        // Stays true for text options; the numeric ones and the URL overwrite it.
        bool ok = true;
        if (name == "--data") config.dataDir = value;
        else if (name == "--db") config.conninfo = value.toUtf8();
        else if (name == "--rest-user") config.restUser = value.toUtf8();
        else if (name == "--port") config.port = quint16(value.toUInt(&ok));
        else if (name == "--token-lifetime") config.tokenLifetimeSeconds = value.toLongLong(&ok);
        else if (name == "--schemas") config.schemas = value.split(',', Qt::SkipEmptyParts);
        else if (name == "--jwt-secret-file") config.jwtSecretFile = value;
        else if (name == "--email-domain") config.emailDomain = value.toLower();
        else if (name == "--rate-limit-address") config.rateLimitPerAddress = value.toInt(&ok);
        else if (name == "--rate-limit-account") config.rateLimitPerAccount = value.toInt(&ok);
        else if (name == "--rate-limit-window") config.rateLimitWindowSeconds = positive(value, &ok);
        else if (name == "--workers") config.workerThreads = int(positive(value, &ok));
        else if (name == "--max-body-bytes") config.http.maxBodyBytes = positive(value, &ok);
        else if (name == "--max-upload-bytes") config.http.maxUploadBytes = positive(value, &ok);
        else if (name == "--max-connections") config.http.maxConnections = int(positive(value, &ok));
        else if (name == "--idle-timeout-ms") config.http.idleTimeoutMs = positive(value, &ok);
        else if (name == "--head-timeout-ms") config.http.headTimeoutMs = positive(value, &ok);
        else if (name == "--body-timeout-ms") config.http.bodyTimeoutMs = positive(value, &ok);
        else if (name == "--functions") config.functionsDir = value;
        else if (name == "--public-url") {
            const auto url = normalizedPublicUrl(value);
            ok = url.has_value();
            config.publicUrl = url.value_or(QString());
        }
        else {
            *error = "unknown argument " + name;
            return std::nullopt;
        }
        // The lifetime is checked here rather than through positive(). Its default of 3600 passes,
        // so this half of the test can fail only on --token-lifetime itself.
        if (!ok || config.tokenLifetimeSeconds <= 0) {
            *error = "bad value for " + name + ": " + value;
            return std::nullopt;
        }
    }
    // The data folder and connection string have no default. The schemas have one, but "--schemas
    // ," empties the list, because empty parts are skipped.
    if (config.dataDir.isEmpty() || config.conninfo.isEmpty() || config.schemas.isEmpty()) {
        *error = "--data and --db are required";
        return std::nullopt;
    }
    return config;
}

std::optional<QString> normalizedPublicUrl(const QString& text) {
    // Strict mode rejects malformed text, where the default mode would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        return std::nullopt;
    }
    QString out = url.toString(QUrl::FullyEncoded);
    while (out.endsWith('/')) out.chop(1);
    return out;
}

QByteArray loadSigningSecret(const ServerConfig& config) {
    QByteArray secret;
    // The first source that is configured wins. A variable that is set but empty still counts as
    // set and then fails the length check, rather than falling back to the stored secret.
    if (!config.jwtSecretFile.isEmpty()) {
        secret = readSecret(config.jwtSecretFile);
    } else if (qEnvironmentVariableIsSet("VELM_DEVSERVER_JWT_SECRET")) {
        secret = qgetenv("VELM_DEVSERVER_JWT_SECRET");
    } else {
        const QString path = QDir(config.dataDir).filePath("jwt_secret");
        if (QFile::exists(path)) return readSecret(path);
        // 48 random bytes become 64 characters of Base64, well above the minimum. The text form
        // has no whitespace, so the trimming in readSecret() gives back the same key on the next
        // start.
        QByteArray bytes(48, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1) {
            throw std::runtime_error("cannot create a signing secret");
        }
        secret = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        QDir().mkpath(config.dataDir);
        QFile file(path);
        // NewOnly fails if the file has appeared meanwhile, so of two servers starting at once
        // neither overwrites the other's key. The permissions are narrowed to the owner before the
        // secret is written.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(secret) != secret.size()) {
            throw std::runtime_error("cannot write the signing secret " + path.toStdString());
        }
    }
    if (secret.size() < kMinSecretBytes) throw std::runtime_error("the signing secret must have at least 32 characters");
    return secret;
}

}  // namespace velm::devserver
