#pragma once

#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/providers/positioned_list_handles.h"
#include "velm_rodavuz/screens/chat/chat_render_model.h"

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;

// The oldest loaded message of another member, not deleted, newer than the last opening,
// not yet seen, whose mentions list names the user or "all". Rows newest first; a mentions
// value that does not decode is skipped.
std::optional<QString> findPendingMention(const std::vector<chat::Message>& newestFirst, const QString& ownId,
                                          const core::DateTime& lastOpened, const QSet<QString>& seen);

// The name of the sender whose run goes on above the topmost visible row.
struct SenderPill {
    QString name;
    QColor color;
    bool operator==(const SenderPill&) const = default;
};
std::optional<SenderPill> floatingSenderPill(const std::vector<chat::ItemPosition>& positions,
                                             const std::vector<DisplayItem>& items, const std::optional<QString>& ownId,
                                             const QHash<QString, QString>& names, bool dark);

// What a group conversation adds while the user reads: the "Jump to mention" button for the
// oldest unseen mention (visible rows count as seen once tracking is armed, shortly after the
// opening), and the floating name of the sender whose run is cut off at the top.
class GroupReadingAids {
public:
    static constexpr qint64 kArmDelayMs = 450;

    explicit GroupReadingAids(ChatScreenState& screen) : s_(screen) {}

    // A new conversation: nothing pending or seen; the chat row's last opening as read then.
    void reset(std::optional<core::DateTime> lastOpened);
    void arm();
    void detect();
    // The visible rows changed.
    void positionsChanged();
    void jumpToPendingMention();
    // A tapped mention: the person's sheet over their direct conversation (made when
    // missing); nothing for the user's own.
    void handleMentionTap(const QString& userId);

    const std::optional<QString>& pendingMention() const { return pending_; }
    const std::optional<SenderPill>& senderPill() const { return pill_; }
    bool armed() const { return armed_; }

private:
    static QCoro::Task<> jumpSteps(QPointer<ChatScreenState> self, QString messageId);
    static QCoro::Task<> mentionTapSteps(QPointer<ChatScreenState> self, QString userId);
    void markVisibleSeen();
    void updatePill();

    ChatScreenState& s_;
    std::optional<QString> pending_;
    QSet<QString> seen_;
    bool armed_ = false;
    std::optional<core::DateTime> lastOpened_;
    std::optional<SenderPill> pill_;
    core::TimerHandle armTimer_;
};

}  // namespace velm::app
