#include "velm_rodavuz/screens/home/screen_registry.h"

#include "core/completer.h"
#include "velm_rodavuz/services/navigator.h"

#include <QPointer>

#include <algorithm>
#include <map>

namespace velm::app {

namespace {

std::map<QString, ScreenRegistry::Factory>& factories() {
    static std::map<QString, ScreenRegistry::Factory> all;
    return all;
}

const QUrl kPlaceholder(QStringLiteral("qrc:/velm/qml/shell/PlaceholderScreen.qml"));

}  // namespace

namespace ScreenRegistry {

void define(const QString& name, Factory factory) { factories()[name] = std::move(factory); }
void undefine(const QString& name) { factories().erase(name); }
bool isDefined(const QString& name) { return factories().count(name) > 0; }

QString placeholderTitle(const ScreenRequest& request) {
    static const std::map<QString, QString> titles{
        {QStringLiteral("ChatListScreen"), QStringLiteral("Chats")},
        {QStringLiteral("FriendsScreen"), QStringLiteral("Contacts")},
        {QStringLiteral("SettingsScreen"), QStringLiteral("Settings")},
        {QStringLiteral("ProfileSetupScreen"), QStringLiteral("Set up your profile")},
        {QStringLiteral("LinkThisDeviceScreen"), QStringLiteral("Link this device")},
        {QStringLiteral("LinkedDevicesScreen"), QStringLiteral("Linked devices")},
        {QStringLiteral("ProfileEditScreen"), QStringLiteral("Edit Profile")},
        {QStringLiteral("AutoDeleteRulesScreen"), QStringLiteral("Auto-delete old messages")},
        {QStringLiteral("LogsScreen"), QStringLiteral("App Logs")},
        {QStringLiteral("settings"), QStringLiteral("Settings")},
        {QStringLiteral("new_group"), QStringLiteral("New group")},
        {QStringLiteral("CalendarScreen"), QStringLiteral("Calendar")},
        {QStringLiteral("studentList"), QStringLiteral("Students")},
    };
    const QString given = request.arguments.value(QStringLiteral("displayName")).toString();
    if (!given.isEmpty()) return given;
    auto it = titles.find(request.name);
    return it == titles.end() ? request.name : it->second;
}

ScreenInstance create(const ScreenRequest& request, QObject* parent) {
    QObject* given = request.arguments.value(QStringLiteral("model")).value<QObject*>();
    const QUrl source = request.arguments.value(QStringLiteral("source")).toUrl();
    if (given && source.isValid()) return {source, given};
    auto it = factories().find(request.name);
    if (it != factories().end()) return it->second(request, parent);
    return {kPlaceholder, new PlaceholderScreen(placeholderTitle(request), request.onComplete, parent)};
}

}  // namespace ScreenRegistry

PlaceholderScreen::PlaceholderScreen(QString title, std::function<void()> onComplete, QObject* parent)
    : QObject(parent), title_(std::move(title)), onComplete_(std::move(onComplete)) {}

QString PlaceholderScreen::note() const {
    // A step of the sign-in road goes on with "Next"; any other page says plainly that it is
    // not there yet, instead of looking like an empty screen.
    return onComplete_ ? QString() : QStringLiteral("This page is not available in this version of velm yet.");
}

void PlaceholderScreen::complete() {
    if (onComplete_) onComplete_();
}

QCoro::Task<> waitUntilClosed(Navigator& navigator, int handle) {
    auto open = [&navigator, handle]() {
        const auto& routes = navigator.routes();
        return std::any_of(routes.begin(), routes.end(), [handle](const Route& r) { return r.handle == handle; });
    };
    if (!open()) co_return;
    auto closed = std::make_shared<core::Completer<void>>();
    QPointer<Navigator> watched(&navigator);
    QMetaObject::Connection connection = QObject::connect(&navigator, &Navigator::changed, &navigator, [closed, open]() {
        if (!open()) closed->complete();
    });
    QObject::connect(&navigator, &QObject::destroyed, [closed]() { closed->complete(); });
    co_await closed->wait();
    if (watched) QObject::disconnect(connection);
}

}  // namespace velm::app
