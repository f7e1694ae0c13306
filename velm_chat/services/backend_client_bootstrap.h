#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class HttpTransport;
}

namespace velm::chat {

// How the chat library brings up the shared backend client. The backend client installs
// its initializer, which keeps a client that already exists unchanged, and the HTTP
// transport it sends through, which the reachability probe uses as well.
class BackendClientBootstrap {
public:
    using Initializer = std::function<QCoro::Task<>(QString url, QString anonKey)>;

    // Process-wide; an empty initializer makes initialize() do nothing.
    static void install(Initializer initializer);
    static QCoro::Task<> initialize(QString url, QString anonKey);

    static void installTransport(std::shared_ptr<supabase::HttpTransport> transport);
    // None until one is installed.
    static std::shared_ptr<supabase::HttpTransport> transport();
};

}  // namespace velm::chat
