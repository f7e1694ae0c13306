#include "velm_rodavuz/screens/chat/ordered_refetch.h"

#include "core/async.h"
#include "velm_rodavuz/utils/logger.h"

#include <optional>

namespace velm::app {

struct OrderedRefetch::State {
    QString label;
    Fetch fetch;
    Deliver deliver;
    bool stopped = false;
    quint64 started = 0;
    quint64 delivered = 0;
};

namespace {

QCoro::Task<> readOnce(std::shared_ptr<OrderedRefetch::State> state, quint64 generation) {
    std::optional<QString> failure;
    QJsonArray rows;
    try {
        auto reading = state->fetch();
        rows = co_await std::move(reading);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (state->stopped) co_return;
    if (failure) {
        Logger::warning(QStringLiteral("chat: read ") + state->label + QStringLiteral(" skipped: ") + *failure);
        co_return;
    }
    // A later read already answered: its list is at least as new as this one.
    if (generation <= state->delivered) co_return;
    state->delivered = generation;
    state->deliver(rows);
}

}  // namespace

OrderedRefetch::OrderedRefetch(QString label, Fetch fetch, Deliver deliver) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->fetch = std::move(fetch);
    state_->deliver = std::move(deliver);
}

OrderedRefetch::~OrderedRefetch() { stop(); }

void OrderedRefetch::trigger() {
    if (state_->stopped) return;
    core::start(readOnce(state_, ++state_->started), QStringLiteral("chat: read ") + state_->label);
}

void OrderedRefetch::stop() { state_->stopped = true; }

}  // namespace velm::app
