#include "velm_rodavuz/widgets/block_scope_choice.h"

#include <QVariantMap>

namespace velm::app {

namespace {
struct Row {
    chat::BlockScope scope;
    const char* title;
    const char* subtitle;
};
constexpr Row kRows[] = {{chat::BlockScope::all, "Everything", "No messages and no calls"},
                         {chat::BlockScope::messagesOnly, "Messages only", "They can still call you"},
                         {chat::BlockScope::callsOnly, "Calls only", "They can still message you"}};
}  // namespace

QString BlockScopeChoice::nameOf(chat::BlockScope scope) {
    switch (scope) {
        case chat::BlockScope::messagesOnly:
            return QStringLiteral("messagesOnly");
        case chat::BlockScope::callsOnly:
            return QStringLiteral("callsOnly");
        case chat::BlockScope::all:
            break;
    }
    return QStringLiteral("all");
}

QVariantList BlockScopeChoice::options() {
    QVariantList rows;
    for (const Row& row : kRows)
        rows << QVariantMap{{QStringLiteral("scope"), nameOf(row.scope)},
                            {QStringLiteral("title"), QString::fromUtf8(row.title)},
                            {QStringLiteral("subtitle"), QString::fromUtf8(row.subtitle)}};
    return rows;
}

void BlockScopeChoice::reset(chat::BlockScope scope) {
    if (scope_ == scope) return;
    scope_ = scope;
    Q_EMIT changed();
}

void BlockScopeChoice::choose(const QString& scope) {
    for (const Row& row : kRows)
        if (nameOf(row.scope) == scope) {
            reset(row.scope);
            return;
        }
}

}  // namespace velm::app
