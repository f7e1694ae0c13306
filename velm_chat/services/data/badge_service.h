#pragma once

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The application badge follows the unread total of the signed-in account's chats; the
// backend is told the count as well, for the push badge.
class BadgeService {
public:
    // This thread context's service.
    static BadgeService& instance();

    // Sets the badge to the current unread total (0 for a negative one) and tells the
    // backend. Logs its failures; never fails.
    QCoro::Task<> sync();

private:
    BadgeService() = default;
};

}  // namespace velm::chat
