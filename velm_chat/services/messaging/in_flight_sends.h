#pragma once

#include <QHash>
#include <QString>

#include <memory>

namespace velm::chat {

// The ids of the sends that run in one message service now, each counted as often as it
// runs (a resend may meet the send it follows). Main thread only.
class InFlightSends {
public:
    bool contains(const QString& id) const { return counts_.contains(id); }

    // Holds an id while its send runs; the set may end first (its service disposed), which
    // `alive` tells.
    class Mark {
    public:
        Mark(InFlightSends& sends, std::shared_ptr<bool> alive, QString id)
            : sends_(sends), alive_(std::move(alive)), id_(std::move(id)) {
            ++sends_.counts_[id_];
        }
        ~Mark() {
            if (!*alive_) return;
            const auto it = sends_.counts_.find(id_);
            if (it != sends_.counts_.end() && --*it <= 0) sends_.counts_.erase(it);
        }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

    private:
        InFlightSends& sends_;
        std::shared_ptr<bool> alive_;
        QString id_;
    };

private:
    QHash<QString, int> counts_;
};

}  // namespace velm::chat
