#pragma once

#include "velm_rodavuz/screens/chat/bubbles/media_transfer_hooks.h"

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

// The media bubbles' taps through the program's own services: the upload and download
// managers of this thread and the signed-in user's message service of the scope.
class ServiceMediaTransferHooks final : public MediaTransferHooks {
public:
    explicit ServiceMediaTransferHooks(core::ProviderScope& scope) : scope_(scope) {}

    QCoro::Task<> cancelUpload(QString messageId) override;
    void clearCancelledFlag(QString messageId) override;
    QCoro::Task<bool> retryInsertOnly(QString messageId) override;
    QCoro::Task<bool> sendMedia(MediaSendRequest request) override;
    QCoro::Task<> retryDownload(QString messageId) override;
    QCoro::Task<> cancelDownload(QString messageId) override;

private:
    core::ProviderScope& scope_;
};

}  // namespace velm::app
