#pragma once

#include "supabase/http_transport.h"

#include <memory>

namespace velm::chat {

// The HTTP transport under the backend client: while the platform reports no network
// transport it fails every request at once with a socket failure instead of letting it
// wait on name resolution.
class OfflineAwareHttpClient final : public supabase::HttpTransport {
public:
    explicit OfflineAwareHttpClient(std::shared_ptr<supabase::HttpTransport> inner);
    QCoro::Task<supabase::HttpResponse> send(supabase::HttpRequest request) override;
    // Lets the inner client go; later requests fail.
    void close();

private:
    std::shared_ptr<supabase::HttpTransport> inner_;
};

}  // namespace velm::chat
