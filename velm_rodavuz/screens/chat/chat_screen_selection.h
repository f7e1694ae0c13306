#pragma once

#include "velm_rodavuz/screens/chat/forwarding_services.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;
class ForwardSheet;
struct ForwardRequest;

// The conversation's selection mode with its bar (forward, delete for me), and the forward
// of one message from its menu; both go through the forward sheet.
class ChatScreenSelection final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(QStringList selectedIds READ selectedIds NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)

public:
    ChatScreenSelection(ChatScreenState& screen, ForwardingServices services);
    ~ChatScreenSelection() override;

    bool active() const { return active_; }
    const QStringList& selectedIds() const { return selected_; }
    int count() const { return int(selected_.size()); }
    QString title() const;
    ForwardSheet& sheet() { return *sheet_; }

    Q_INVOKABLE void enter(const QString& messageId);
    Q_INVOKABLE void toggle(const QString& messageId);
    Q_INVOKABLE void exit();
    Q_INVOKABLE void deleteSelected();
    Q_INVOKABLE void forwardSelected();
    // The menu's "Forward" on one message.
    void forwardOne(const chat::Message& message, std::optional<QString> imageOverride = std::nullopt);
    // The stored row of a message, as forwarding reads it again.
    std::optional<chat::Message> storedMessage(const QString& id) const { return services_.messageById(id); }

    // The selected messages that can still be found, oldest first.
    std::vector<chat::Message> resolveSelectedMessagesOrdered() const;
    static QCoro::Task<> batchDelete(QPointer<ChatScreenState> self);
    static QCoro::Task<> batchForward(QPointer<ChatScreenState> self, std::vector<chat::Message> messages,
                                      ForwardRequest request);
    static QCoro::Task<> singleForward(QPointer<ChatScreenState> self, chat::Message message,
                                       std::optional<QString> imageOverride, ForwardRequest request);
    // The notes copy of a forwarded message.
    static chat::NoteToSelf noteCopy(const chat::Message& m, const QString& ownId, const std::optional<QString>& caption,
                                     bool viewOnce);

    // The database changed behind the live query (rows deleted here): the loaded window
    // is read again, since the live query never drops a row.
    void refreshAfterMutation();

Q_SIGNALS:
    void changed();

private:
    ChatScreenState& s_;
    ForwardingServices services_;
    std::unique_ptr<ForwardSheet> sheet_;
    bool active_ = false;
    QStringList selected_;
};

}  // namespace velm::app
