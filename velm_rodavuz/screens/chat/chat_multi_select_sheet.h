#pragma once

#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/utils/sheet_answer.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

namespace forward_pick_list {
class RowViews;
}

// A sheet of the user's chats, each with a check: "Done" answers the ticked ids, "Cancel"
// or dismissing answers none. The rows are the forward sheet's conversation rows, and they
// follow the stored chats while the sheet is open; the ticks stay.
class ChatMultiSelectSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString countText READ countText NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)

public:
    explicit ChatMultiSelectSheet(ForwardSheetServices services = {}, QObject* parent = nullptr);

    // Opens with these chats ticked; a sheet still open answers none first.
    QCoro::Task<std::optional<QStringList>> show(QStringList initiallySelected, QString title);

    Q_INVOKABLE void toggle(const QString& chatId);
    Q_INVOKABLE void done();
    Q_INVOKABLE void cancel();

    bool isOpen() const { return open_; }
    QString title() const { return title_; }
    // The count + " selected".
    QString countText() const;
    QVariantList rows() const;
    // "No chats", "Failed to load chats: " + the error, or empty.
    QString emptyText() const;
    const QStringList& selected() const { return selected_; }

Q_SIGNALS:
    void changed();

private:
    // Every stored chat by its newest message; one without a message counts as 1970.
    void readChats();
    void finish(std::optional<QStringList> answer);

    ForwardSheetServices services_;
    // The peers and discs the rows show, as the forward sheet's.
    forward_pick_list::RowViews* views_;
    bool open_ = false;
    QString title_;
    std::vector<std::pair<chat::Chat, QString>> chats_;
    std::optional<QString> error_;
    QStringList selected_;
    // Held while open: the rows follow the stored chats.
    std::shared_ptr<void> watch_;
    SheetAnswer<QStringList> answer_;
};

}  // namespace velm::app
