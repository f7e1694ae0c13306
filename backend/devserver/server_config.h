#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::devserver {

struct ServerConfig {
    QString dataDir;                   // keeps the signing secret and the env file
    QByteArray conninfo;               // libpq connection string of the database owner
    QByteArray restUser = "authenticator";
    quint16 port = 0;                  // 0: any free port
    qint64 tokenLifetimeSeconds = 24 * 3600;
    QStringList schemas{"public", "nursery"};
    QString jwtSecretFile;             // empty: VELM_DEVSERVER_JWT_SECRET, else <dataDir>/jwt_secret
    QString functionsDir = VELM_FUNCTIONS_DIR;  // one folder per function, index.js in each
};

// Reads "--name value" arguments; answers nullopt and an error text on bad input.
std::optional<ServerConfig> parseServerArguments(const QStringList& arguments, QString* error);

// The signing secret: from the configured file or the environment, else the one kept
// in the data folder, created with fresh random bytes on first start.
QByteArray loadSigningSecret(const ServerConfig& config);

}  // namespace velm::devserver
