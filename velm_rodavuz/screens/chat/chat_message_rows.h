#pragma once

#include <QAbstractListModel>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace velm::app {

// What one row of the conversation's list is made of; `signature` names everything its
// bubble was built from, so an unchanged row keeps its bubble.
struct ChatRowInput {
    QString key;  // "display_" + the primary message id
    QString signature;
    QString daySeparator;  // the label above the row, empty for none
    bool unreadDivider = false;
    std::function<QObject*()> makeBubble;
};

// The rows of the message list, newest first (index 0 is drawn at the bottom). A new list
// is applied as the smallest change the view can follow: rows added at the head (new
// messages, a newer page) or the tail (an older page) are inserted, rows a sliding window
// left behind at either end are removed, rows whose bubble changed are reported changed;
// anything else (a window read elsewhere, a row moved) resets the model. A row's bubble is made when the view
// first asks for it, so only the rows drawn cost a bubble.
class ChatMessageRows final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { BubbleRole = Qt::UserRole + 1, KeyRole, DaySeparatorRole, UnreadDividerRole };

    explicit ChatMessageRows(QObject* parent = nullptr);
    ~ChatMessageRows() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    void apply(std::vector<ChatRowInput> inputs);
    QObject* bubbleAt(int row) const;
    QString keyAt(int row) const;
    // How many rows hold a bubble now: those the view has asked for.
    int bubblesMade() const;

private:
    struct Row;
    static std::unique_ptr<Row> make(ChatRowInput input);
    bool update(int at, ChatRowInput& input);
    // Rows about to be removed keep their bubbles until the next change: the view lets go
    // of a removed row's delegate only when it lays itself out again.
    void retire(size_t from, size_t to);

    std::vector<std::unique_ptr<Row>> rows_;
    std::vector<QObject*> retired_;
};

}  // namespace velm::app
