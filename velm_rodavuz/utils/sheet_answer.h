#pragma once

#include "core/completer.h"

#include <memory>
#include <optional>
#include <utility>

namespace velm::app {

// The one awaited answer of a sheet that is open: a new opening answers the earlier one
// with none, and so does the sheet's end.
template <typename T>
class SheetAnswer {
public:
    SheetAnswer() = default;
    SheetAnswer(const SheetAnswer&) = delete;
    SheetAnswer& operator=(const SheetAnswer&) = delete;
    ~SheetAnswer() { give(std::nullopt); }

    // What the new opening awaits.
    std::shared_ptr<core::Completer<std::optional<T>>> open() {
        give(std::nullopt);
        pending_ = std::make_shared<core::Completer<std::optional<T>>>();
        return pending_;
    }
    void give(std::optional<T> answer) {
        std::shared_ptr<core::Completer<std::optional<T>>> pending = std::move(pending_);
        pending_.reset();
        if (pending) pending->complete(std::move(answer));
    }

private:
    std::shared_ptr<core::Completer<std::optional<T>>> pending_;
};

}  // namespace velm::app
