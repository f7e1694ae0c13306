#pragma once

#include <QObject>
#include <QString>

namespace velm::app {

// Which panel shows under the composer's row (attachment menu over sticker panel over emoji
// panel), how tall it is, and the handle's drags: a fling up expands, a fling down returns
// an expanded panel to its height or closes it, a slow release settles at the nearer height.
class ComposerPanels final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString shownPanel READ shownPanel NOTIFY changed)
    Q_PROPERTY(bool showAttachmentMenu READ showAttachmentMenu NOTIFY changed)
    Q_PROPERTY(bool showStickerPanel READ showStickerPanel NOTIFY changed)
    Q_PROPERTY(bool showEmojiPanel READ showEmojiPanel NOTIFY changed)
    Q_PROPERTY(bool panelExpanded READ panelExpanded NOTIFY changed)
    Q_PROPERTY(bool panelDragging READ panelDragging NOTIFY changed)
    Q_PROPERTY(double panelDragOffset READ panelDragOffset NOTIFY changed)
    Q_PROPERTY(double resolvedHeight READ resolvedPanelHeight NOTIFY changed)
    Q_PROPERTY(double screenHeight READ screenHeight WRITE setScreenHeight NOTIFY changed)
    // "+" turns into a close mark while one of these two is open.
    Q_PROPERTY(bool plusIsClose READ plusIsClose NOTIFY changed)

public:
    static constexpr double kNormalHeight = 320.0;
    static constexpr double kFlingVelocity = 250.0;

    explicit ComposerPanels(QObject* parent = nullptr);

    QString shownPanel() const;  // "attachment", "sticker", "emoji" or empty
    bool showAttachmentMenu() const { return attachment_; }
    bool showStickerPanel() const { return sticker_; }
    bool showEmojiPanel() const { return emoji_; }
    bool panelExpanded() const { return expanded_; }
    bool panelDragging() const { return dragging_; }
    double panelDragOffset() const { return dragOffset_; }
    double screenHeight() const { return screenHeight_; }
    void setScreenHeight(double height);
    bool plusIsClose() const { return attachment_ || sticker_; }
    double panelHeight() const { return panelHeight_; }
    double maxExpandedHeight() const;
    double resolvedPanelHeight() const;

    Q_INVOKABLE void toggleEmojiPanel();
    Q_INVOKABLE void openStickerPanel();
    // The attachment menu opens; the composer's field gives up its focus.
    Q_INVOKABLE void showAttachmentOptions();
    Q_INVOKABLE void hideAttachmentMenu();
    // "+": closes what is open, else opens the attachment menu.
    Q_INVOKABLE void plusPressed();
    // The field took the focus: the attachment menu and the sticker panel give way.
    Q_INVOKABLE void textFocusGained();
    Q_INVOKABLE void dragStart();
    // dy: the finger's move, positive downwards.
    Q_INVOKABLE void dragUpdate(double dy);
    Q_INVOKABLE void dragCancel();
    // velocity: pixels a second, positive downwards, 0 when unknown.
    Q_INVOKABLE void dragEnd(double velocity);

Q_SIGNALS:
    void changed();
    // The field must give up its focus (the attachment menu or the sticker panel opens).
    void unfocusText();

private:
    void resetDrag();

    bool attachment_ = false;
    bool sticker_ = false;
    bool emoji_ = false;
    bool expanded_ = false;
    bool dragging_ = false;
    double dragOffset_ = 0.0;
    double panelHeight_ = kNormalHeight;
    double screenHeight_ = 800.0;
};

}  // namespace velm::app
