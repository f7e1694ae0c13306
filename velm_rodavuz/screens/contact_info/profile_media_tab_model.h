#pragma once

#include <QAbstractListModel>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace velm::app {

class ProfileMediaTabs;

// One tab's items for its grid or list, a page at a time: a row's entry (the same map the
// tabs answer for it) is made when the view first asks for it, so its file checks run only
// for the cells that are drawn. A reload starts again at the first page; a selection change
// only tells the rows.
class ProfileMediaTabModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int total READ total NOTIFY totalChanged)

public:
    static constexpr int kPageSize = 90;
    enum Role { EntryRole = Qt::UserRole + 1 };

    ProfileMediaTabModel(ProfileMediaTabs& tabs, int tab, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Every item of the tab, also those not paged in yet.
    int total() const { return total_; }
    // The next page, when there is one (the view asks as its end comes into sight).
    Q_INVOKABLE void showMore();

Q_SIGNALS:
    void totalChanged();

private:
    void refresh();

    ProfileMediaTabs& tabs_;
    const int tab_;
    int generation_ = -1;
    int total_ = 0;
    int shown_ = 0;
    mutable std::vector<std::optional<QVariantMap>> entries_;
};

}  // namespace velm::app
