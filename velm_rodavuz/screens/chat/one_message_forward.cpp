#include "velm_rodavuz/screens/chat/one_message_forward.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <algorithm>

namespace velm::app {

namespace {
ForwardSheetServices sheetServices(core::ProviderScope* scope) {
    ForwardSheetServices services;
    services.scope = scope;
    return services;
}

QString sendingTo(int targets) {
    return QStringLiteral("Sending to ") +
           (targets == 1 ? QStringLiteral("1 conversation") : QString::number(targets) + QStringLiteral(" conversations"));
}
}  // namespace

int showForwardProgress(const QPointer<DialogService>& dialogs, const QString& what, int targets) {
    if (!dialogs) return 0;
    return dialogs->showProgress(DialogRequest{QString(), what, {}, false, QStringLiteral("progress"), sendingTo(targets)});
}

void closeForwardProgress(const QPointer<DialogService>& dialogs, int handle) {
    if (dialogs && handle) dialogs->closeProgress(handle);
}

QCoro::Task<> forwardOneMessage(ForwardingServices services, ForwardUi ui, chat::Message message,
                                std::optional<QString> imageOverride, ForwardRequest request) {
    using chat_screen::kSnackMs;
    const QPointer<SnackBarHost> snacks = ui.snacks;
    const auto tell = [&snacks](const QString& text, qint64 ms, SnackTone tone = SnackTone::Plain) {
        if (snacks) snacks->show(text, ms, tone);
    };
    if (!services.mediaReady(message, imageOverride)) {
        tell(QStringLiteral("Wait for the media to finish downloading, then try forwarding again."), kSnackMs);
        co_return;
    }
    const std::optional<QString> own = ui.ownId;
    QStringList others;
    try {
        for (const QString& t : request.targets) {
            if (own && t == *own)
                services.insertNote(*own, ChatScreenSelection::noteCopy(message, *own, request.caption, request.viewOnce));
            else others << t;
        }
    } catch (...) {
        tell(QStringLiteral("Failed to forward: ") + core::currentExceptionText(), kSnackMs, SnackTone::Error);
        co_return;
    }
    if (others.isEmpty()) {
        tell(QStringLiteral("Forwarded to Note to Self"), 2000, SnackTone::Success);
        co_return;
    }
    const QPointer<DialogService> dialogs = ui.dialogs;
    const int progress = showForwardProgress(dialogs, QStringLiteral("Forwarding message..."), int(others.size()));
    const auto shown = [&ui]() { return !ui.stillShown || ui.stillShown(); };
    std::vector<std::pair<QString, bool>> answers;
    try {
        chat::MessageService::ForwardOptions options;
        options.caption = request.caption;
        options.imageLocalPathOverride = imageOverride;
        options.viewOnce = request.viewOnce;
        auto forwarding = services.forwardMessage(message, others, options);
        answers = co_await std::move(forwarding);
        closeForwardProgress(dialogs, progress);
    } catch (...) {
        const QString error = core::currentExceptionText();
        closeForwardProgress(dialogs, progress);
        if (shown()) tell(QStringLiteral("Failed to forward: ") + error, kSnackMs, SnackTone::Error);
        co_return;
    }
    if (!shown()) co_return;
    const int s = int(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.second; }));
    const int f = int(answers.size()) - s;
    if (f == 0 && s == 1)
        tell(QStringLiteral("Message forwarded successfully"), 2000, SnackTone::Success);
    else if (f == 0)
        tell(QStringLiteral("Message forwarded to ") + QString::number(s) + QStringLiteral(" conversations"), 2000,
             SnackTone::Success);
    else if (s > 0)
        tell(QStringLiteral("Forwarded to ") + QString::number(s) + QStringLiteral(", failed ") + QString::number(f),
             2000, SnackTone::Warning);
    else
        tell(QStringLiteral("Failed to forward message"), 2000, SnackTone::Error);
}

OneMessageForward::OneMessageForward(ForwardingServices services, core::ProviderScope* scope, SnackBarHost& snacks,
                                     Ui ui, QObject* parent)
    : QObject(parent),
      services_(withDefaultForwarding(std::move(services), scope)),
      snacks_(&snacks),
      ui_(std::move(ui)),
      sheet_(std::make_unique<ForwardSheet>(sheetServices(scope), snacks)) {}

OneMessageForward::~OneMessageForward() { *alive_ = false; }

QObject* OneMessageForward::sheetObject() const { return sheet_.get(); }

void OneMessageForward::forward(const chat::Message& message, std::optional<QString> imageOverride) {
    const bool toggle = message.type == QLatin1String("image") || message.type == QLatin1String("video");
    QPointer<OneMessageForward> self(this);
    sheet_->show(toggle, [self, message, imageOverride](ForwardRequest request) {
        if (!self) return;
        ForwardUi ui{QPointer<DialogService>(self->ui_.dialogs ? self->ui_.dialogs() : nullptr), self->snacks_,
                     self->ui_.ownId ? self->ui_.ownId() : std::nullopt,
                     [alive = std::weak_ptr<bool>(self->alive_)]() { return !alive.expired(); }};
        core::start(forwardOneMessage(self->services_, std::move(ui), message, imageOverride, std::move(request)),
                    QStringLiteral("details forward"));
    });
}

}  // namespace velm::app
