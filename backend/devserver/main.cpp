// velm_devserver: the local stand-in of the hosted backend.
#include "backend/devserver/dev_server.h"
#include "backend/devserver/open_file_limit.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/server_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <exception>

using namespace velm::devserver;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString error;
    auto config = parseServerArguments(app.arguments(), &error);
    if (!config) {
        std::fprintf(stderr, "velm_devserver: %s\nusage: velm_devserver --data DIR --db CONNINFO [--port N]"
                             " [--token-lifetime SECONDS] [--schemas public,nursery] [--jwt-secret-file FILE]"
                             " [--rest-user ROLE] [--email-domain DOMAIN] [--functions DIR] [--public-url URL]\n"
                             "       [--rate-limit-address N] [--rate-limit-account N] [--rate-limit-window SECONDS]\n"
                             "       [--workers N] [--max-body-bytes N] [--max-upload-bytes N] [--max-connections N]\n"
                             "       [--idle-timeout-ms N] [--head-timeout-ms N] [--body-timeout-ms N]\n",
                     qPrintable(error));
        return 2;
    }
    // Every socket counts against one cap, sized from the open files this process may hold.
    const int socketCap = socketCapFor(raiseOpenFileLimit(), config->workerThreads);
    config->http.maxConnections = app.arguments().contains("--max-connections")
                                      ? std::min(config->http.maxConnections, socketCap)
                                      : socketCap;
    try {
        DevServer server(*config, loadSigningSecret(*config));
        const quint16 port = server.start(config->port);
        if (port == 0) {
            std::fprintf(stderr, "velm_devserver: cannot listen on 127.0.0.1:%u\n", unsigned(config->port));
            return 1;
        }
        const QByteArray url = server.publicUrl().toUtf8();
        const QByteArray env = "SUPABASE_URL=" + url + "\nSUPABASE_ANON_KEY=" + server.anonKey() + "\n";
        QSaveFile file(QDir(config->dataDir).filePath("env"));
        if (!file.open(QIODevice::WriteOnly) || file.write(env) != env.size() || !file.commit()) {
            std::fprintf(stderr, "velm_devserver: cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
        std::printf("velm_devserver listening on %s\n", url.constData());
        std::fflush(stdout);
        return app.exec();
    } catch (const PgError& e) {
        std::fprintf(stderr, "velm_devserver: database: %s\n", qPrintable(e.message));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velm_devserver: %s\n", e.what());
        return 1;
    }
}
