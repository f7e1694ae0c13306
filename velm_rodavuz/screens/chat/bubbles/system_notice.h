#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace velm::chat {
struct Message;
}

namespace velm::app {

// How a system row reads: a one-line chip for a notice it can parse (membership, group
// name, call event), else a small card with the content's first three lines.
struct SystemNotice {
    enum class Tone { primary, error, errorMuted, muted };
    bool chip = false;
    QString glyph;  // icon name of the chip
    Tone tone = Tone::muted;
    QString text;   // the chip's sentence
    QString time;   // the call chip's time, else empty
    QString title;  // the card's lines
    QString line2;
    QString line3;
};

struct SystemNoticeContext {
    std::optional<QString> currentUserId;
    // The group's known member names; absent outside groups.
    const QHash<QString, QString>* groupSenderNames = nullptr;
    bool use24Hour = false;
};

// A notice speaks only for its sender: a group notice whose "by" is not the row's sender
// is a plain card, and a call event is a chip only for a row this device wrote or one
// sent by the caller or the callee.
SystemNotice systemNoticeFor(const chat::Message& message, const SystemNoticeContext& context);

// "", "A", "A and B", "A, B, and C".
QString joinNoticeNames(const QStringList& names);
// "4:05" under an hour, "1:02:03" from one on.
QString callDurationText(qint64 seconds);

}  // namespace velm::app
