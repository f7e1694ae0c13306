#include "velm_rodavuz/screens/contact_info/profile_media_tab_model.h"

#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"

#include <algorithm>

namespace velm::app {

ProfileMediaTabModel::ProfileMediaTabModel(ProfileMediaTabs& tabs, int tab, QObject* parent)
    : QAbstractListModel(parent), tabs_(tabs), tab_(tab) {
    refresh();
    connect(&tabs_, &ProfileMediaTabs::changed, this, &ProfileMediaTabModel::refresh);
}

void ProfileMediaTabModel::refresh() {
    if (generation_ == tabs_.listsGeneration()) {
        // Only the selection can have changed.
        if (shown_ > 0) Q_EMIT dataChanged(index(0), index(shown_ - 1), {EntryRole});
        return;
    }
    beginResetModel();
    generation_ = tabs_.listsGeneration();
    const int before = total_;
    total_ = tabs_.itemCount(tab_);
    shown_ = std::min(total_, kPageSize);
    entries_.assign(size_t(shown_), std::nullopt);
    endResetModel();
    if (before != total_) Q_EMIT totalChanged();
}

int ProfileMediaTabModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shown_; }

QVariant ProfileMediaTabModel::data(const QModelIndex& index, int role) const {
    if (role != EntryRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    std::optional<QVariantMap>& entry = entries_[size_t(index.row())];
    if (!entry) entry = tabs_.itemEntry(tab_, index.row());
    QVariantMap out = *entry;
    if (out.contains(QStringLiteral("selected"))) out.insert(QStringLiteral("selected"), tabs_.isSelected(out.value("id").toString()));
    return out;
}

QHash<int, QByteArray> ProfileMediaTabModel::roleNames() const { return {{EntryRole, "entry"}}; }

bool ProfileMediaTabModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && shown_ < total_; }

void ProfileMediaTabModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    const int more = std::min(total_, shown_ + kPageSize);
    beginInsertRows({}, shown_, more - 1);
    shown_ = more;
    entries_.resize(size_t(shown_));
    endInsertRows();
}

void ProfileMediaTabModel::showMore() { fetchMore({}); }

}  // namespace velm::app
