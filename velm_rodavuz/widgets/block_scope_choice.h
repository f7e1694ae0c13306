#pragma once

#include "velm_chat/services/friendship/block_service.h"

#include <QObject>
#include <QString>
#include <QVariantList>

namespace velm::app {

// The scope a block confirmation dialog keeps for its selector ("What should the block
// cover?"): starts at "Everything"; a tap on the marked row changes nothing.
class BlockScopeChoice : public QObject {
    Q_OBJECT
    // "all", "messagesOnly" or "callsOnly".
    Q_PROPERTY(QString scope READ scopeName NOTIFY changed)
    // The rows in their order: {scope, title, subtitle}.
    Q_PROPERTY(QVariantList options READ options CONSTANT)

public:
    explicit BlockScopeChoice(QObject* parent = nullptr) : QObject(parent) {}

    chat::BlockScope scope() const { return scope_; }
    QString scopeName() const { return nameOf(scope_); }
    void reset(chat::BlockScope scope = chat::BlockScope::all);
    // A row tapped; an unknown name is ignored.
    Q_INVOKABLE void choose(const QString& scope);
    static QVariantList options();
    static QString nameOf(chat::BlockScope scope);

Q_SIGNALS:
    void changed();

private:
    chat::BlockScope scope_ = chat::BlockScope::all;
};

}  // namespace velm::app
