#include "velm_rodavuz/services/dialog_service.h"

#include "core/completer.h"
#include "velm_rodavuz/services/navigator.h"

namespace velm::app {

namespace {
const QString kRoute = QStringLiteral("dialog");
}

DialogService::DialogService(Navigator& navigator, QObject* parent) : QObject(parent), navigator_(navigator) {}

DialogService::~DialogService() {
    // Waiters see a dismissal rather than hanging forever.
    auto open = std::exchange(open_, {});
    for (auto& [handle, dialog] : open) dialog.done->complete(std::nullopt);
}

QCoro::Task<std::optional<QString>> DialogService::ask(DialogRequest request) {
    asked_.push_back(request);
    if (script_) co_return script_(request);
    auto done = std::make_shared<core::Completer<std::optional<QString>>>();
    int handle = navigator_.showDialog(kRoute);
    open_.emplace(handle, Open{std::move(request), done});
    Q_EMIT changed();
    std::optional<QString> answer = co_await done->wait();
    co_return answer;
}

void DialogService::answer(int handle, const QString& action) {
    auto it = open_.find(handle);
    if (it == open_.end() || !it->second.request.actions.contains(action)) return;
    finish(handle, action);
}

void DialogService::dismiss(int handle) {
    auto it = open_.find(handle);
    if (it == open_.end() || !it->second.request.dismissible) return;
    finish(handle, std::nullopt);
}

int DialogService::showProgress(DialogRequest request) {
    request.actions.clear();
    request.dismissible = false;
    asked_.push_back(request);
    const int handle = navigator_.showDialog(kRoute);
    open_.emplace(handle, Open{std::move(request), std::make_shared<core::Completer<std::optional<QString>>>()});
    Q_EMIT changed();
    return handle;
}

int DialogService::showCancellableProgress(DialogRequest request, std::function<void()> onCancel) {
    const int handle = showProgress(std::move(request));
    Open& open = open_.at(handle);
    open.request.actions = QStringList{QStringLiteral("Cancel")};
    open.onCancel = std::move(onCancel);
    asked_.back().actions = open.request.actions;
    Q_EMIT changed();
    return handle;
}

void DialogService::setProgressDetail(int handle, const QString& detail) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.request.detail == detail) return;
    it->second.request.detail = detail;
    Q_EMIT changed();
}

void DialogService::closeProgress(int handle) {
    if (open_.count(handle)) finish(handle, std::nullopt);
}

void DialogService::finish(int handle, std::optional<QString> answer) {
    auto node = open_.extract(handle);
    navigator_.close(handle);
    Q_EMIT changed();
    if (answer && node.mapped().onCancel) node.mapped().onCancel();
    node.mapped().done->complete(std::move(answer));
}

const DialogRequest* DialogService::current() const {
    return open_.empty() ? nullptr : &open_.rbegin()->second.request;
}

int DialogService::currentHandle() const { return open_.empty() ? 0 : open_.rbegin()->first; }
QString DialogService::title() const { return current() ? current()->title : QString(); }
QString DialogService::kind() const { return current() ? current()->kind : QString(); }
QString DialogService::detail() const { return current() ? current()->detail : QString(); }
QString DialogService::destructiveAction() const { return current() ? current()->destructiveAction : QString(); }
QObject* DialogService::content() const { return current() ? current()->content.data() : nullptr; }
QString DialogService::message() const { return current() ? current()->message : QString(); }
QStringList DialogService::actions() const { return current() ? current()->actions : QStringList(); }
bool DialogService::dismissible() const { return current() ? current()->dismissible : true; }

}  // namespace velm::app
