#pragma once

#include "supabase/http_transport.h"

#include <memory>

class QNetworkAccessManager;

namespace velm::test {

// Real HTTP over Qt's network access manager, for talking to a server on loopback.
class LoopbackTransport final : public supabase::HttpTransport {
public:
    LoopbackTransport();
    ~LoopbackTransport() override;
    QCoro::Task<supabase::HttpResponse> send(supabase::HttpRequest request) override;

private:
    std::unique_ptr<QNetworkAccessManager> nam_;
};

}  // namespace velm::test
