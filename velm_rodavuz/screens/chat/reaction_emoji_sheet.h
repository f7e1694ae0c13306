#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velm::app {

class EmojiPanelViewModel;

// The full emoji sheet behind the "+" of the message menu's quick reactions: the emoji
// panel of the composer (its tabs, grid, search and recent emoji); a pick closes the sheet
// and reacts to the message it was opened for.
class ReactionEmojiSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QObject* emoji READ emojiObject CONSTANT)
    Q_PROPERTY(int sheetHeight READ sheetHeight CONSTANT)

public:
    static constexpr int kHeight = 440;
    using React = std::function<void(const QString& messageId, const QString& emoji)>;

    explicit ReactionEmojiSheet(React react, QObject* parent = nullptr);
    ~ReactionEmojiSheet() override;

    void openFor(const QString& messageId);
    Q_INVOKABLE void dismiss();

    bool isOpen() const { return messageId_.has_value(); }
    const std::optional<QString>& messageId() const { return messageId_; }
    EmojiPanelViewModel& emoji() { return *emoji_; }
    QObject* emojiObject();
    int sheetHeight() const { return kHeight; }

Q_SIGNALS:
    void changed();

private:
    void picked(const QString& emoji);

    React react_;
    EmojiPanelViewModel* emoji_;  // owned as a child
    std::optional<QString> messageId_;
};

}  // namespace velm::app
