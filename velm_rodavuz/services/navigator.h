#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace velm::app {

enum class RouteKind { page, dialog, sheet };

struct Route {
    int handle = 0;
    QString name;
    QVariantMap arguments;
    RouteKind kind = RouteKind::page;
};

// The root navigator: a stack of named routes. Dialogs and sheets sit on the same stack
// and are closed by their handle, never by a blind pop, so closing a dialog that is
// already gone cannot take a page with it.
class Navigator : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentName READ currentName NOTIFY changed)
    Q_PROPERTY(QStringList routeNames READ routeNames NOTIFY changed)
    Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY windowWidthChanged)

public:
    using QObject::QObject;

    int push(const QString& name, const QVariantMap& arguments = {});
    // Replaces the top page (the first page when the stack is empty).
    int replace(const QString& name, const QVariantMap& arguments = {});
    // Pops the top page; false when it is the only one or a dialog is on top.
    Q_INVOKABLE bool pop();
    // Pops until the predicate accepts the top route (or one route is left).
    void popUntil(const std::function<bool(const Route&)>& predicate);

    int showDialog(const QString& name, const QVariantMap& arguments = {});
    int showSheet(const QString& name, const QVariantMap& arguments = {});
    // Closes the dialog or sheet with this handle wherever it is; false when it is gone.
    Q_INVOKABLE bool close(int handle);

    const std::vector<Route>& routes() const { return routes_; }
    QString currentName() const { return routes_.empty() ? QString() : routes_.back().name; }
    QStringList routeNames() const;
    // The width of the window the routes show in, in logical pixels, as its view reports
    // it; 0 before it did.
    double windowWidth() const { return windowWidth_; }
    void setWindowWidth(double width);

Q_SIGNALS:
    void changed();
    void windowWidthChanged();

private:
    int add(const QString& name, const QVariantMap& arguments, RouteKind kind);
    std::vector<Route> routes_;
    int nextHandle_ = 1;
    double windowWidth_ = 0;
};

}  // namespace velm::app
