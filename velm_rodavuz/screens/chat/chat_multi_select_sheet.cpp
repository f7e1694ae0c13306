#include "velm_rodavuz/screens/chat/chat_multi_select_sheet.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/forward_pick_list.h"

#include <algorithm>

namespace velm::app {

ChatMultiSelectSheet::ChatMultiSelectSheet(ForwardSheetServices services, QObject* parent)
    : QObject(parent),
      services_(withDefaultForwardServices(std::move(services))),
      views_(new forward_pick_list::RowViews(services_, this)) {
    connect(views_, &forward_pick_list::RowViews::changed, this, &ChatMultiSelectSheet::changed);
}

QCoro::Task<std::optional<QStringList>> ChatMultiSelectSheet::show(QStringList initiallySelected, QString title) {
    finish(std::nullopt);
    readChats();
    selected_.clear();
    for (const QString& id : initiallySelected)
        if (!selected_.contains(id)) selected_ << id;
    title_ = std::move(title);
    open_ = true;
    if (services_.watchConversations)
        watch_ = services_.watchConversations([this] {
            if (!open_) return;
            readChats();
            Q_EMIT changed();
        });
    auto pending = answer_.open();
    Q_EMIT changed();
    co_return co_await pending->wait();
}

void ChatMultiSelectSheet::readChats() {
    error_.reset();
    try {
        chats_ = services_.conversations();
        std::stable_sort(chats_.begin(), chats_.end(), [](const auto& a, const auto& b) {
            const qint64 at = a.first.lastMessageAt ? a.first.lastMessageAt->microsecondsSinceEpoch() : 0;
            const qint64 bt = b.first.lastMessageAt ? b.first.lastMessageAt->microsecondsSinceEpoch() : 0;
            return at > bt;
        });
    } catch (...) {
        chats_.clear();
        error_ = core::currentExceptionText();
    }
}

void ChatMultiSelectSheet::toggle(const QString& chatId) {
    if (!open_) return;
    if (!selected_.removeOne(chatId)) selected_ << chatId;
    Q_EMIT changed();
}

void ChatMultiSelectSheet::done() {
    if (open_) finish(selected_);
}

void ChatMultiSelectSheet::cancel() { finish(std::nullopt); }

void ChatMultiSelectSheet::finish(std::optional<QStringList> answer) {
    watch_.reset();
    if (open_) {
        open_ = false;
        Q_EMIT changed();
    }
    answer_.give(std::move(answer));
}

QString ChatMultiSelectSheet::countText() const { return QString::number(selected_.size()) + QStringLiteral(" selected"); }

QVariantList ChatMultiSelectSheet::rows() const {
    const std::optional<QString> own = services_.currentUserId ? services_.currentUserId() : std::nullopt;
    QVariantList out;
    for (const auto& [chat, label] : chats_) {
        const bool notes = own && chat.id == *own;
        const QString name = chat.name.value_or(QString()).trimmed();
        QString shown = label;
        if (notes) shown = QStringLiteral("my notes");
        else if (chat.type == QLatin1String("group") && name.isEmpty()) shown = QStringLiteral("Group");
        QVariantMap row = forward_pick_list::conversationRow(*views_, chat, shown, selected_.contains(chat.id), notes);
        // A person still being read, or one that cannot be read, as this sheet names them.
        const QString state = row.value(QStringLiteral("state")).toString();
        if (state == QLatin1String("loading")) row.insert(QStringLiteral("title"), QStringLiteral("Loading…"));
        else if (state == QLatin1String("unknown"))
            row.insert(QStringLiteral("title"), name.isEmpty() ? QStringLiteral("Chat") : name);
        out << row;
    }
    return out;
}

QString ChatMultiSelectSheet::emptyText() const {
    if (error_) return QStringLiteral("Failed to load chats: ") + *error_;
    return chats_.empty() ? QStringLiteral("No chats") : QString();
}

}  // namespace velm::app
