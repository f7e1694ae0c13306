#pragma once

#include "core/completer.h"
#include "supabase/http_transport.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velm::test {

// Records every request; answers through the handler, or holds the request until the
// test answers it when no handler is set. holdAt holds the request of that number (counted
// from 1 over all requests) even with a handler: a flow stops at its k-th server call.
class FakeHttpTransport final : public supabase::HttpTransport {
public:
    using Handler = std::function<supabase::HttpResponse(const supabase::HttpRequest&)>;

    QCoro::Task<supabase::HttpResponse> send(supabase::HttpRequest request) override {
        requests.push_back(request);
        if (handler && holdAt != requests.size()) co_return handler(request);
        auto done = std::make_shared<core::Completer<supabase::HttpResponse>>();
        held.push_back(done);
        co_return co_await done->wait();
    }

    Handler handler;
    std::optional<size_t> holdAt;
    std::vector<supabase::HttpRequest> requests;
    std::vector<std::shared_ptr<core::Completer<supabase::HttpResponse>>> held;
};

}  // namespace velm::test
