#pragma once

#include <QString>
#include <QVariantList>

#include <chrono>
#include <optional>
#include <vector>

namespace velm::chat {
struct Message;
}

namespace velm::app {

// Which of the host screen's actions a bubble was given; an absent one hides its entry.
struct MenuCallbacks {
    bool openInChat = false;
    bool reply = false;
    bool select = false;
    bool forward = false;
    bool report = false;
    bool info = false;
    bool edit = false;
    bool reaction = false;
};

struct MenuItem {
    QString key;
    QString label;
    QString glyph;
    bool destructive = false;
    int fontSize = 14;
};

// What the context menu of one row offers, fixed when it opens.
struct MessageMenu {
    bool canCopy = false;
    bool canDeleteForEveryone = false;
    bool canReport = false;
    bool showReactions = false;
    bool canInfo = false;
    bool canSaveVoice = false;
    bool canSaveSticker = false;
    bool canForward = false;
    bool canEdit = false;
    bool canStar = false;
    bool starred = false;
    std::optional<QString> editHint;
    std::vector<MenuItem> items;  // the list, in order; info and star sit beside it
    // 48 per entry (the side buttons count as entries) + 48, + 49 with the reaction row.
    int estimatedHeight() const;
    QVariantList itemsForView() const;
};

MessageMenu messageMenuFor(const chat::Message& message, bool isMe, const std::optional<QString>& currentUserId,
                           const MenuCallbacks& callbacks);

// "expiring" under a minute, "Nm left", "Nh left"; none with more than 2 hours (or none) left.
std::optional<QString> editWindowHint(const std::optional<std::chrono::microseconds>& remaining);

// The panel's top: centred on the bubble, kept inside the window's safe area.
double menuPanelTop(double bubbleTop, double bubbleBottom, double panelHeight, double overlayHeight,
                    double topInset = 0, double bottomInset = 0, double keyboardInset = 0);
// The edit pill's top: above the bubble, else below it, else at the top of the safe area.
double editPillTop(double bubbleTop, double bubbleBottom, double overlayHeight, double topInset = 0,
                   double bottomInset = 0, double keyboardInset = 0);

}  // namespace velm::app
