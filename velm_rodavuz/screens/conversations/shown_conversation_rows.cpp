#include "velm_rodavuz/screens/conversations/shown_conversation_rows.h"

#include "velm_rodavuz/screens/conversations/conversation_list_model.h"

namespace velm::app {

ShownConversationRows::ShownConversationRows(ConversationListModel& rows, QObject* parent)
    : QSortFilterProxyModel(parent) {
    setSourceModel(&rows);
    setFilterRole(ConversationListModel::ShownRole);
    // A row that turns shown or hidden changes its shown role: the filter follows it.
    setDynamicSortFilter(true);
    // A keystroke of the search changes many rows' flags at once, told once.
    connect(&rows, &ConversationListModel::shownChanged, this, [this]() { invalidateFilter(); });
}

int ShownConversationRows::sourceRow(int shownRow) const {
    if (shownRow < 0 || shownRow >= rowCount()) return -1;
    return mapToSource(index(shownRow, 0)).row();
}

bool ShownConversationRows::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    // The flag is read from the row itself: a re-filter asks every row of the list, and its
    // role read through an index and a QVariant cost most of that. The source is the list
    // model this was made over (Qt's empty model once that is gone).
    const auto* rows = qobject_cast<const ConversationListModel*>(sourceModel());
    if (!rows || sourceParent.isValid() || sourceRow < 0) return false;
    const ConversationListModel::Rows& listed = rows->rows();
    return size_t(sourceRow) < listed.size() && listed[size_t(sourceRow)].shown;
}

}  // namespace velm::app
