#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QList>
#include <QObject>

#include <memory>
#include <vector>

namespace velm::app {

class MentionTextEditingController;
class MessageInputViewModel;
class ThemeColors;

// A conversation to look at without a backend: a fixed group chat of mixed rows drawn
// through the bubble row, and the composer under it, whose sends land in the list as
// rows on their way out.
class ChatPreview final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<QObject*> bubbles READ bubbles NOTIFY bubblesChanged)
    Q_PROPERTY(QObject* composer READ composer CONSTANT)
    Q_PROPERTY(QObject* colors READ colors CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)

public:
    explicit ChatPreview(bool dark, QObject* parent = nullptr);
    ~ChatPreview() override;

    QList<QObject*> bubbles() const;
    QObject* composer() const;
    QObject* colors() const;
    QString title() const { return QStringLiteral("Class 3B parents"); }
    const std::vector<chat::Message>& messages() const { return messages_; }
    void setWindowWidth(qreal width);

Q_SIGNALS:
    void bubblesChanged();

private:
    void rebuild();
    void addSent(const QString& wireText, bool announcement);

    bool dark_;
    qreal windowWidth_ = 900;
    std::vector<chat::Message> messages_;  // oldest first
    std::unique_ptr<ThemeColors> colors_;
    std::shared_ptr<MentionTextEditingController> controller_;
    std::unique_ptr<MessageInputViewModel> composer_;
    std::vector<std::unique_ptr<QObject>> bubbles_;
};

}  // namespace velm::app
