#pragma once

#include "velm_rodavuz/screens/chat/forward_sheet.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

namespace velm::app {

class SnackBarHost;

namespace forward_pick_list {
class LiveChats;
class PeopleSearch;
class RowViews;
}

// The full-screen "Forward to" picker above the forward sheet: every conversation with a
// check box, people found on the server, the picks as chips and "Send (n)". It sends
// nothing: it answers the conversation ids, creating direct chats for the people picked.
class ForwardContactPicker final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QVariantList conversations READ conversationRows NOTIFY changed)
    Q_PROPERTY(QVariantList people READ peopleRows NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chipRows NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(QString header READ header NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool forwarding READ forwarding NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(bool noPeople READ noPeople NOTIFY changed)
    Q_PROPERTY(bool noResults READ noResults NOTIFY changed)
    // "Error loading conversations: " + the error when the chats could not be read, else empty.
    Q_PROPERTY(QString listError READ listError NOTIFY changed)

public:
    using OnDone = std::function<void(QStringList)>;

    ForwardContactPicker(const ForwardSheetServices& services, SnackBarHost& snacks, QObject* parent = nullptr);
    ~ForwardContactPicker() override;

    // Opens with the sheet's selection; onDone hears the ids of a forward, never a back.
    void show(QStringList selected, OnDone onDone);
    Q_INVOKABLE void back();
    Q_INVOKABLE void setQuery(const QString& typed);
    Q_INVOKABLE void toggleConversation(const QString& chatId);
    Q_INVOKABLE void pickPerson(int resultIndex);
    Q_INVOKABLE void removePerson(const QString& userId);
    Q_INVOKABLE void forward();

    bool isOpen() const { return open_; }
    QVariantList conversationRows() const;
    QVariantList peopleRows() const;
    QVariantList chipRows() const;
    QString query() const { return query_; }
    // "Recent" without a query, "Conversations" with one while any chat exists.
    QString header() const;
    bool searching() const;
    bool forwarding() const { return forwarding_; }
    int selectedCount() const { return int(selected_.size() + picked_.size()); }
    bool noPeople() const;
    bool noResults() const;
    const QStringList& selectedIds() const { return selected_; }
    QString listError() const;

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> forwardSteps(QPointer<ForwardContactPicker> self, int opening);

    const ForwardSheetServices& services_;
    SnackBarHost& snacks_;
    forward_pick_list::PeopleSearch* search_;
    forward_pick_list::RowViews* views_;
    OnDone onDone_;
    bool open_ = false;
    int opening_ = 0;
    std::unique_ptr<forward_pick_list::LiveChats> chats_;
    QStringList selected_;
    QList<QJsonObject> picked_;
    QString query_;
    bool forwarding_ = false;
};

}  // namespace velm::app
