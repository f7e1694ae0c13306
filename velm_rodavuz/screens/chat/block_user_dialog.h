#pragma once

#include "velm_rodavuz/widgets/block_scope_choice.h"

#include <QObject>
#include <QString>

namespace velm::app {

// The choices of the conversation's "Block User" dialog while it is open: what the block
// covers and what happens to the chat (0 keep it, 1 clear the peer's messages, 2 delete it).
class BlockUserDialog : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString contactName READ contactName NOTIFY changed)
    Q_PROPERTY(QObject* scopeChoice READ scopeChoiceObject CONSTANT)
    Q_PROPERTY(int chatAction READ chatAction NOTIFY changed)

public:
    explicit BlockUserDialog(QObject* parent = nullptr) : QObject(parent) {}

    // A fresh dialog: "Everything" and "Keep chat as is".
    void reset(const QString& contactName);
    QString contactName() const { return contactName_; }
    BlockScopeChoice& scopeChoice() { return scope_; }
    int chatAction() const { return chatAction_; }
    Q_INVOKABLE void setChatAction(int action);

Q_SIGNALS:
    void changed();

private:
    QObject* scopeChoiceObject() { return &scope_; }
    QString contactName_;
    BlockScopeChoice scope_;
    int chatAction_ = 0;
};

}  // namespace velm::app
