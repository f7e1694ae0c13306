#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
template <typename T>
class Completer;
}

namespace velm::app {

class Navigator;

struct DialogRequest {
    QString title;
    QString message;
    QStringList actions;     // the buttons, in order
    bool dismissible = true;  // a tap outside or back closes it with no answer
    // How the dialog is drawn: empty for the message and its buttons; a named dialog
    // ("link_trackers") draws its own content and answers with the same actions.
    QString kind;
    // A smaller second line under the message (a progress dialog's).
    QString detail{};
    // The button that confirms something destructive, drawn in the error colour.
    QString destructiveAction{};
    // A named dialog's own state (its choices), which its content binds to.
    QPointer<QObject> content{};
};

// Dialogs whose answer a view-model awaits. Each dialog is a route of the navigator, closed
// by its handle once answered. Tests script the answers and read what was asked.
class DialogService : public QObject {
    Q_OBJECT
    Q_PROPERTY(int currentHandle READ currentHandle NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QStringList actions READ actions NOTIFY changed)
    Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString destructiveAction READ destructiveAction NOTIFY changed)
    Q_PROPERTY(QObject* content READ content NOTIFY changed)

public:
    explicit DialogService(Navigator& navigator, QObject* parent = nullptr);
    ~DialogService() override;

    // The chosen action, or none when the dialog was dismissed (or closed unanswered).
    QCoro::Task<std::optional<QString>> ask(DialogRequest request);
    // Answers the dialog with this handle; a stale handle is ignored.
    Q_INVOKABLE void answer(int handle, const QString& action);
    Q_INVOKABLE void dismiss(int handle);
    // A dialog that stands while work runs (no buttons, not dismissible by the user),
    // until it is closed by its handle.
    int showProgress(DialogRequest request);
    // The same with the one button "Cancel", which closes it and calls onCancel.
    int showCancellableProgress(DialogRequest request, std::function<void()> onCancel);
    // A progress dialog's second line, as the work goes on; a closed handle is ignored.
    void setProgressDetail(int handle, const QString& detail);
    void closeProgress(int handle);

    // Tests: answers every later dialog at once (none dismisses it).
    using Script = std::function<std::optional<QString>(const DialogRequest&)>;
    void setScript(Script script) { script_ = std::move(script); }
    const std::vector<DialogRequest>& asked() const { return asked_; }

    int currentHandle() const;
    QString title() const;
    QString message() const;
    QStringList actions() const;
    bool dismissible() const;
    QString kind() const;
    QString detail() const;
    QString destructiveAction() const;
    QObject* content() const;

Q_SIGNALS:
    void changed();

private:
    struct Open {
        DialogRequest request;
        std::shared_ptr<core::Completer<std::optional<QString>>> done;
        std::function<void()> onCancel{};
    };
    void finish(int handle, std::optional<QString> answer);
    const DialogRequest* current() const;

    Navigator& navigator_;
    Script script_;
    std::vector<DialogRequest> asked_;
    std::map<int, Open> open_;
};

}  // namespace velm::app
