#pragma once

#include "backend/devserver/http_limits.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::devserver {

// As many as the machine has cores, between 4 and 16.
int defaultWorkerThreads();

struct ServerConfig {
    QString dataDir;                   // keeps the signing secret and the env file
    QByteArray conninfo;               // libpq connection string of the database owner
    QByteArray restUser = "authenticator";
    quint16 port = 0;                  // 0: any free port
    qint64 tokenLifetimeSeconds = 3600;
    QString emailDomain;               // empty: sign-ups under any domain
    // Sign-ins, sign-ups and refreshes per window, each counted per address and per account.
    int rateLimitPerAddress = 30;
    int rateLimitPerAccount = 10;
    qint64 rateLimitWindowSeconds = 300;
    // Per pool: auth work and REST work each have one. Each thread holds a connection and
    // waits on it for a statement's answer: four held twenty clients' inserts at 39 % of what
    // PostgreSQL takes straight (sixteen: 66 %).
    int workerThreads = defaultWorkerThreads();
    HttpLimits http;
    QStringList schemas{"public", "nursery"};
    QString jwtSecretFile;             // empty: VELM_DEVSERVER_JWT_SECRET, else <dataDir>/jwt_secret
    QString functionsDir = VELM_FUNCTIONS_DIR;  // one folder per function, index.js in each
    // The address clients reach the server at, without a trailing slash; empty:
    // http://127.0.0.1:<port>. Its storage address is what profile pictures must start with.
    QString publicUrl;
};

// The public URL when it is an http(s) address of a host alone, with no user, query or
// fragment, its trailing slash dropped; else nullopt.
std::optional<QString> normalizedPublicUrl(const QString& text);

// Reads "--name value" arguments; answers nullopt and an error text on bad input.
std::optional<ServerConfig> parseServerArguments(const QStringList& arguments, QString* error);

// The signing secret: from the configured file or the environment, else the one kept
// in the data folder, created with fresh random bytes on first start.
QByteArray loadSigningSecret(const ServerConfig& config);

}  // namespace velm::devserver
