#pragma once

#include <QSortFilterProxyModel>

namespace velm::app {

class ConversationListModel;

// The conversation rows the list draws: only those the search leaves shown, so a narrowed
// list of 10,000 chats makes a delegate for each match rather than one for every row.
class ShownConversationRows final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ShownConversationRows(ConversationListModel& rows, QObject* parent = nullptr);

    // The list model's row of a drawn row, or -1.
    Q_INVOKABLE int sourceRow(int shownRow) const;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
};

}  // namespace velm::app
