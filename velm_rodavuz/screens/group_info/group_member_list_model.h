#pragma once

#include "velm_rodavuz/screens/group_info/group_member_rows.h"

#include <QAbstractListModel>

#include <functional>

namespace velm::app {

// The member tiles of the group details screen. A new set of visible rows removes the
// tiles that left and inserts the ones that came (the view animates both); a tile that
// stays is updated in place and keeps its position.
class GroupMemberListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { RowRole = Qt::UserRole + 1 };
    // The map a tile draws from a row.
    using Describe = std::function<QVariantMap(const MemberRow&)>;
    explicit GroupMemberListModel(Describe describe, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void apply(const QList<MemberRow>& visibleRows);
    // Every tile drawn again (who is admin may have changed).
    void redraw();
    const QList<MemberRow>& rows() const { return shown_; }

private:
    Describe describe_;
    QList<MemberRow> shown_;
};

}  // namespace velm::app
