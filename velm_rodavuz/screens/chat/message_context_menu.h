#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_style.h"
#include "velm_rodavuz/screens/chat/bubbles/message_menu_items.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

namespace velm::app {

// What the menu's entries do; each gets the row as it was when the menu opened.
struct MessageMenuActions {
    std::function<void(const chat::Message&)> reply;
    std::function<void(const chat::Message&)> edit;
    std::function<void(const chat::Message&)> copy;
    std::function<void(const chat::Message&, bool starred)> star;
    std::function<void(const chat::Message&, bool isMe)> deleteForMe;
    std::function<void(const chat::Message&)> deleteForEveryone;
    std::function<void(const chat::Message&)> saveVoice;
    std::function<void(const chat::Message&)> saveSticker;
    std::function<void(const QString& messageId, const QString& emoji)> react;
    // The "+" after the quick reactions: the full emoji sheet for the message.
    std::function<void(const QString& messageId)> moreReactions;
    std::function<void(const chat::Message&)> select;
    std::function<void(const chat::Message&)> forward;
    std::function<void(const chat::Message&)> report;
    // "Message info" of one's own message.
    std::function<void(const chat::Message&)> info;
};

// The message context menu of a conversation: the veil with the pressed bubble cut out, the
// panel of entries beside it, the edit pill and the quick reactions. At most one is open in
// the whole program; opening one closes any other.
class MessageContextMenu final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(bool showInfo READ showInfo NOTIFY changed)
    Q_PROPERTY(bool showStar READ showStar NOTIFY changed)
    Q_PROPERTY(bool starred READ starred NOTIFY changed)
    Q_PROPERTY(bool showEdit READ showEdit NOTIFY changed)
    Q_PROPERTY(QString editHint READ editHint NOTIFY changed)
    Q_PROPERTY(bool showReactions READ showReactions NOTIFY changed)
    Q_PROPERTY(QStringList quickEmoji READ quickEmoji CONSTANT)
    Q_PROPERTY(bool showMoreReactions READ showMoreReactions NOTIFY changed)
    Q_PROPERTY(QRectF hole READ hole NOTIFY changed)
    // The hole's corners, those of the pressed bubble.
    Q_PROPERTY(qreal holeTopLeft READ holeTopLeft NOTIFY changed)
    Q_PROPERTY(qreal holeTopRight READ holeTopRight NOTIFY changed)
    Q_PROPERTY(qreal holeBottomLeft READ holeBottomLeft NOTIFY changed)
    Q_PROPERTY(qreal holeBottomRight READ holeBottomRight NOTIFY changed)
    Q_PROPERTY(bool isMe READ isMe NOTIFY changed)
    Q_PROPERTY(qreal panelTop READ panelTop NOTIFY changed)
    Q_PROPERTY(qreal pillTop READ pillTop NOTIFY changed)

public:
    static constexpr qreal kPanelWidth = 240;

    explicit MessageContextMenu(MessageMenuActions actions, QObject* parent = nullptr);
    ~MessageContextMenu() override;

    // Opens for a row whose bubble stands at `bubble` in an overlay of the given size.
    void openFor(const chat::Message& message, bool isMe, const std::optional<QString>& currentUserId,
                 const MenuCallbacks& callbacks, QRectF bubble, QSizeF overlay, BubbleCorners holeCorners);
    // Closes whichever menu of the program is open.
    static void dismissOpen();

    bool isOpen() const { return open_; }
    const MessageMenu& menu() const { return menu_; }
    QVariantList items() const { return menu_.itemsForView(); }
    bool showInfo() const { return menu_.canInfo; }
    bool showStar() const { return menu_.canStar; }
    bool starred() const { return menu_.starred; }
    bool showEdit() const { return menu_.canEdit; }
    QString editHint() const { return menu_.editHint.value_or(QString()); }
    bool showReactions() const { return menu_.showReactions; }
    bool showMoreReactions() const { return menu_.showReactions && actions_.moreReactions != nullptr; }
    QStringList quickEmoji() const;
    QRectF hole() const { return hole_; }
    BubbleCorners holeCorners() const { return holeCorners_; }
    qreal holeTopLeft() const { return holeCorners_.topLeft; }
    qreal holeTopRight() const { return holeCorners_.topRight; }
    qreal holeBottomLeft() const { return holeCorners_.bottomLeft; }
    qreal holeBottomRight() const { return holeCorners_.bottomRight; }
    bool isMe() const { return isMe_; }
    qreal panelTop() const { return panelTop_; }
    qreal pillTop() const { return pillTop_; }

    Q_INVOKABLE void dismiss();
    // An entry of the list or the side column ("message_info", "star"); each closes the menu first.
    Q_INVOKABLE void choose(const QString& key);
    Q_INVOKABLE void react(const QString& emoji);
    // The "+": closes the menu, then opens the full emoji sheet.
    Q_INVOKABLE void moreReactions();
    Q_INVOKABLE void edit();

Q_SIGNALS:
    void changed();

private:
    MessageMenuActions actions_;
    MessageMenu menu_;
    chat::Message message_;
    bool open_ = false;
    bool isMe_ = false;
    QRectF hole_;
    BubbleCorners holeCorners_;
    qreal panelTop_ = 0;
    qreal pillTop_ = 0;
};

}  // namespace velm::app
