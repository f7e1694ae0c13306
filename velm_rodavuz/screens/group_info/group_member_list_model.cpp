#include "velm_rodavuz/screens/group_info/group_member_list_model.h"

namespace velm::app {

GroupMemberListModel::GroupMemberListModel(Describe describe, QObject* parent)
    : QAbstractListModel(parent), describe_(std::move(describe)) {}

int GroupMemberListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(shown_.size()); }

QVariant GroupMemberListModel::data(const QModelIndex& index, int role) const {
    if (role != RowRole || !index.isValid() || index.row() >= shown_.size()) return {};
    return describe_(shown_.at(index.row()));
}

QHash<int, QByteArray> GroupMemberListModel::roleNames() const { return {{RowRole, "member"}}; }

void GroupMemberListModel::apply(const QList<MemberRow>& visibleRows) {
    for (int i = int(shown_.size()) - 1; i >= 0; --i) {
        if (member_rows::find(visibleRows, shown_.at(i).userId)) continue;
        beginRemoveRows({}, i, i);
        shown_.removeAt(i);
        endRemoveRows();
    }
    for (int i = 0; i < visibleRows.size(); ++i) {
        const MemberRow& row = visibleRows.at(i);
        qsizetype at = -1;
        for (qsizetype j = 0; j < shown_.size(); ++j) {
            if (shown_.at(j).userId == row.userId) {
                at = j;
                break;
            }
        }
        if (at < 0) {
            const int to = std::min(i, int(shown_.size()));
            beginInsertRows({}, to, to);
            shown_.insert(to, row);
            endInsertRows();
        } else if (!(shown_.at(at) == row)) {
            shown_[at] = row;
            Q_EMIT dataChanged(index(int(at)), index(int(at)), {RowRole});
        }
    }
}

void GroupMemberListModel::redraw() {
    if (!shown_.isEmpty()) Q_EMIT dataChanged(index(0), index(int(shown_.size()) - 1), {RowRole});
}

}  // namespace velm::app
