#pragma once

#include "core/completer.h"
#include "supabase/http_transport.h"

#include <functional>
#include <memory>

namespace velm::test {

// The real HTTP, but for the first request the test names, held until the test lets it go:
// it leaves with the token it was made with, as a request under way at a sign-out does.
class HoldingTransport final : public supabase::HttpTransport {
public:
    QCoro::Task<supabase::HttpResponse> send(supabase::HttpRequest request) override {
        if (holdIf && holdIf(request)) {
            holdIf = nullptr;
            auto gate = std::make_shared<core::Completer<void>>();
            held = gate;
            co_await gate->wait();
        }
        auto pending = inner.send(std::move(request));
        supabase::HttpResponse response = co_await std::move(pending);
        co_return response;
    }

    supabase::QtHttpTransport inner;
    std::function<bool(const supabase::HttpRequest&)> holdIf;
    std::shared_ptr<core::Completer<void>> held;
};

}  // namespace velm::test
