#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;
class ReportDialog;

// Reporting the peer, or one of the peer's messages, to the support account: the report is
// an ordinary encrypted text to the support account's direct chat; a message report then
// forwards the message itself there.
class ChatScreenReporting {
public:
    explicit ChatScreenReporting(ChatScreenState& screen);
    ~ChatScreenReporting();

    void showReportUserDialog();
    void handleReportMessage(const chat::Message& message);
    ReportDialog& dialog() { return *dialog_; }

    static QCoro::Task<> dialogSteps(QPointer<ChatScreenState> self, std::optional<chat::Message> message);
    static QCoro::Task<> submitReport(QPointer<ChatScreenState> self, std::optional<QString> details, QString reason,
                                      QString reportedUserId, QString reportedName);
    static QCoro::Task<> submitMessageReport(QPointer<ChatScreenState> self, std::optional<QString> details,
                                             chat::Message message, QString reason, QString reportedUserId,
                                             QString reportedName);

private:
    bool canReport();
    ChatScreenState& s_;
    std::unique_ptr<ReportDialog> dialog_;
};

}  // namespace velm::app
