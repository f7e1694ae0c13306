#pragma once

#include "core/clock.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ClearFilter;
}

namespace velm::app {

class ChatRetentionSheet;
class ChatScreenState;

// The header menu's actions on the whole conversation, on this device only: clearing its
// messages (or some kinds of them), and listing or hiding the notes chat.
class ChatScreenClearing {
public:
    static constexpr qint64 kProgressMs = 30000;
    static constexpr qint64 kDoneMs = 2000;
    static constexpr qint64 kFailedMs = 3000;
    static constexpr qint64 kNotesSnackMs = 4000;

    explicit ChatScreenClearing(ChatScreenState& screen);
    ~ChatScreenClearing();

    // The clear dialog's answer: the categories kept, by their place in the dialog.
    void clearKeeping(const QList<int>& kept);
    // Answers the number of messages removed, none when nothing ran or it failed.
    static QCoro::Task<std::optional<int>> clearChat(QPointer<ChatScreenState> self, chat::ClearFilter filter);

    bool noteToSelfHidden() const;
    void toggleNoteToSelfHidden();
    // The per-chat auto-delete sheet over this chat.
    void openAutoDelete();
    QObject* retentionSheet() const;

private:
    ChatScreenState& s_;
    core::TimerHandle notesSnack_;
    std::unique_ptr<ChatRetentionSheet> retention_;
};

}  // namespace velm::app
