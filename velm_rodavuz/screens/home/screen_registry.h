#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class Navigator;

// What a screen is asked for with: its route name, its arguments and, for the steps of the
// sign-in road, the callback that moves the road on.
struct ScreenRequest {
    QString name;
    QVariantMap arguments;
    std::function<void()> onComplete;
};

// A screen ready to show: the QML file and its view-model (owned by the parent given to
// create()).
struct ScreenInstance {
    QUrl source;
    QObject* model = nullptr;
};

// The one place that says which view a named screen is. Screens that are not built yet
// show a placeholder page with their title; the application defines the real ones at
// start-up. A request whose arguments carry "source" and "model" is shown as given.
namespace ScreenRegistry {
using Factory = std::function<ScreenInstance(const ScreenRequest& request, QObject* parent)>;
void define(const QString& name, Factory factory);
void undefine(const QString& name);
bool isDefined(const QString& name);
ScreenInstance create(const ScreenRequest& request, QObject* parent);
// The title of a placeholder ("Chats" for "ChatListScreen", …).
QString placeholderTitle(const ScreenRequest& request);
}  // namespace ScreenRegistry

// The view-model of a placeholder page: the section's title and, on the sign-in road, the
// button that goes on.
class PlaceholderScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool canContinue READ canContinue CONSTANT)
    Q_PROPERTY(QString note READ note CONSTANT)

public:
    PlaceholderScreen(QString title, std::function<void()> onComplete, QObject* parent = nullptr);
    QString title() const { return title_; }
    bool canContinue() const { return bool(onComplete_); }
    // Why the page is empty: empty on the sign-in road.
    QString note() const;
    Q_INVOKABLE void complete();

private:
    QString title_;
    std::function<void()> onComplete_;
};

// Completes once the page with this handle is no longer on the navigator's stack.
QCoro::Task<> waitUntilClosed(Navigator& navigator, int handle);

}  // namespace velm::app
