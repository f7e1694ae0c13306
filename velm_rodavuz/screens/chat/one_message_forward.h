#pragma once

#include "velm_rodavuz/screens/chat/forwarding_services.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class DialogService;
class ForwardSheet;
class SnackBarHost;
struct ForwardRequest;

// The "Sending to n conversations" progress that stands in while copies go out: it cannot be
// dismissed. Answers its handle (0 without dialogs).
int showForwardProgress(const QPointer<DialogService>& dialogs, const QString& what, int targets);
void closeForwardProgress(const QPointer<DialogService>& dialogs, int handle);

// Where one message's forward reports, and whether the page that asked is still shown.
struct ForwardUi {
    QPointer<DialogService> dialogs;
    QPointer<SnackBarHost> snacks;
    std::optional<QString> ownId;
    std::function<bool()> stillShown;
};

// One message to the targets the sheet gave: a copy in the own notes chat for the own id,
// the others through the message service with "Forwarding message..." up meanwhile, then
// the snack bar that tells how many went.
QCoro::Task<> forwardOneMessage(ForwardingServices services, ForwardUi ui, chat::Message message,
                                std::optional<QString> imageOverride, ForwardRequest request);

// A page's own forward of one message (a details page and its gallery): its sheet is drawn
// over the page, which stays where the user was.
class OneMessageForward final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* sheet READ sheetObject CONSTANT)

public:
    struct Ui {
        std::function<DialogService*()> dialogs;
        std::function<std::optional<QString>()> ownId;
    };
    OneMessageForward(ForwardingServices services, core::ProviderScope* scope, SnackBarHost& snacks, Ui ui,
                      QObject* parent = nullptr);
    ~OneMessageForward() override;

    void forward(const chat::Message& message, std::optional<QString> imageOverride);
    ForwardSheet& sheet() { return *sheet_; }
    QObject* sheetObject() const;

private:
    ForwardingServices services_;
    QPointer<SnackBarHost> snacks_;
    Ui ui_;
    std::unique_ptr<ForwardSheet> sheet_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
