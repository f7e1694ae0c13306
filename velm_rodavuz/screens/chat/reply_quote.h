#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

namespace velm::app {

class FrameScheduler;

// What a bubble's quote shows of the message it answers.
struct ReplyQuote {
    QString senderName;
    std::optional<QString> mediaPath;  // as stored: a file path or a web address
    std::optional<QString> type;
    bool operator==(const ReplyQuote&) const = default;
};

// Who is asking: the signed-in user, the kind of chat and the names it knows.
struct ReplyQuoteContext {
    std::optional<QString> ownId;
    bool group = false;
    const QHash<QString, QString>* groupSenderNames = nullptr;
    QString contactName;  // the peer of a direct chat
};

// The quote of `replying`: from the quoted row when it is known (its writer, type and
// picture), else from what the replying row stored about it. Only a row of the replying
// row's own conversation counts as the quoted one.
ReplyQuote replyQuote(const chat::Message& replying, const chat::Message* quoted, const ReplyQuoteContext& context);

// Quoted rows outside the loaded window, read from the database once each: a row asked
// for is read at the end of the frame, with every other asked for in that frame, and one
// redraw follows when any was found. At most kCapacity stay, the oldest read leaving
// first; a row not found is kept as not found.
class ReplyParentCache {
public:
    static constexpr int kCapacity = 256;
    using Read = std::function<std::optional<chat::Message>(const QString& id)>;

    ReplyParentCache(Read read, FrameScheduler& frames, std::function<void()> found);

    // The quoted row when it was read; a first ask plans its read and answers none.
    const chat::Message* find(const QString& id);
    bool contains(const QString& id) const { return entries_.contains(id); }
    int size() const { return int(entries_.size()); }

private:
    void readPlanned();

    Read read_;
    FrameScheduler& frames_;
    std::function<void()> found_;
    QHash<QString, std::optional<chat::Message>> entries_;
    std::deque<QString> order_;  // oldest first
    QStringList inFlight_;
    bool readPlanned_ = false;
    // Ends with the cache: a planned read finds it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
