#pragma once

#include "core/providers.h"
#include "core/keyed_list.h"
#include "core/shared_list.h"
#include "core/shared_rows.h"
#include "velm_chat/database/live_list.h"
#include "velm_chat/database/live_query.h"

#include <memory>
#include <vector>

namespace velm::chat {

// Feeds a live query's lists into a stream: its first result at once, then each change. A
// list equal row for row to the one delivered before it is dropped (the same object, or
// the same length with equal rows in the same places), so consumers keep their list. The
// query lives as long as the build.
template <typename Row>
void streamLiveList(const core::ProviderRef& ref, const core::StreamSink<core::SharedList<Row>>& sink,
                    std::shared_ptr<LiveQuery<std::vector<Row>>> query) {
    auto last = std::make_shared<core::SharedList<Row>>();
    auto deliver = [sink, last](const std::vector<Row>& rows) {
        if (*last && (last->get() == &rows || **last == rows)) return;
        *last = core::makeSharedList(rows);
        sink.add(*last);
    };
    LiveQuery<std::vector<Row>>* q = query.get();
    QObject::connect(q, &LiveQueryBase::changed, q, [q, deliver]() { deliver(q->value()); });
    QObject::connect(q, &LiveQueryBase::failed, q, [sink](const QString& error) { sink.addError(error); });
    if (!q->lastError()) deliver(q->value());
    ref.onDispose([query]() {});
}

// The same for a live list kept in place, each list with what changed it from the one
// delivered before: the list tells only real changes, so none is compared with the one
// before it.
template <typename Row>
void streamKeyedList(const core::ProviderRef& ref, const core::StreamSink<core::KeyedList<Row>>& sink,
                     std::shared_ptr<LiveList<Row>> list) {
    auto last = std::make_shared<core::SharedRowList<Row>>();
    LiveList<Row>* l = list.get();
    auto deliver = [sink, last, l](core::ListChange change) {
        core::KeyedList<Row> next{l->list(), *last, std::move(change)};
        *last = next.rows;
        sink.add(std::move(next));
    };
    LiveQueryBase* q = l->query();
    QObject::connect(q, &LiveQueryBase::changed, q, [l, deliver]() { deliver(l->lastChange()); });
    QObject::connect(q, &LiveQueryBase::failed, q, [sink](const QString& error) { sink.addError(error); });
    if (!q->lastError()) deliver(core::ListChange{});
    ref.onDispose([list]() {});
}

}  // namespace velm::chat
