#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <algorithm>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class SnackBarHost;

// "Invite members": an admin looks people up by exact username and picks whom to invite,
// within the places the group has left. It only collects the ids: the caller sends the
// invitations. Current members are never listed; a pick survives later searches.
class AddMembersSheet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString capacityText READ capacityText CONSTANT)
    Q_PROPERTY(bool full READ full CONSTANT)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString sendText READ sendText NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)

public:
    static constexpr qint64 kDebounceMs = 350;
    // Profiles whose whole username is the text (LIKE characters taken literally), the
    // signed-in user left out.
    using Search = std::function<QCoro::Task<QList<QJsonObject>>(QString text)>;
    // Called once when "Send" is pressed, with the picked ids in the order picked.
    using Finished = std::function<void(QStringList)>;

    AddMembersSheet(Search search, SnackBarHost& snacks, QSet<QString> memberIds, int maxMembers, Finished finished,
                    QObject* parent = nullptr);
    ~AddMembersSheet() override;

    int freePlaces() const { return std::max(0, maxMembers_ - int(memberIds_.size())); }
    QString capacityText() const;
    bool full() const { return freePlaces() == 0; }
    QString query() const { return query_; }
    void setQuery(const QString& text);
    bool searching() const { return searching_; }
    QString note() const { return note_; }
    // {id, username, title, subtitle, selected, initial, avatarBackground, avatarForeground}
    QVariantList rows() const;
    QStringList selectedIds() const { return selected_; }
    QString sendText() const;
    bool canSend() const { return !selected_.isEmpty() && freePlaces() > 0; }

    Q_INVOKABLE void toggle(int index);
    Q_INVOKABLE void send();

    QCoro::Task<> runSearch(QString query);

Q_SIGNALS:
    void changed();

private:
    Search search_;
    SnackBarHost& snacks_;
    QSet<QString> memberIds_;
    int maxMembers_;
    Finished finished_;
    ScreenScope scope_;
    QString query_;
    bool searching_ = false;
    QString note_;
    QList<QJsonObject> results_;
    QStringList selected_;
    int sequence_ = 0;
    core::TimerHandle debounce_;
};

}  // namespace velm::app
