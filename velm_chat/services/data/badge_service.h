#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

template <typename T>
class LiveQuery;

// The application badge follows the unread total of the signed-in account's chats; the
// backend is told the count as well, for the push badge.
class BadgeService {
public:
    // This thread context's service.
    static BadgeService& instance();
    ~BadgeService();

    // Sets the badge to the current unread total (0 for a negative one) and tells the
    // backend. Logs its failures; never fails.
    QCoro::Task<> sync();
    // Sets the badge to 0 and, while a session remains, the backend's count too; stops
    // following the total.
    QCoro::Task<> clear();
    // Keeps the badge (not the backend) on the live unread total of the open chat
    // database until clear(), so a message that arrives counts at once.
    void followUnreadTotal();

private:
    BadgeService() = default;
    std::shared_ptr<LiveQuery<qint64>> followed_;
};

}  // namespace velm::chat
