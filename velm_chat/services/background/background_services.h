#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallPushHandoff;
class EncryptionService;

// What the push path needs beyond the context's own backend client and chat session.
struct BackgroundServices {
    // A fresh encryption service with empty caches (one per conversation of a wake-up).
    std::function<std::shared_ptr<EncryptionService>()> encryption;
    // The application's lifecycle state ("resumed", ...); none when it cannot be read
    // (no window). Called on the push context's thread.
    std::function<std::optional<QString>()> lifecycleState;
    std::shared_ptr<CallPushHandoff> calls;
    // Downloads and decrypts one ingest result's media; answers whether it completed.
    // Failures are recorded in the row; it may throw.
    std::function<QCoro::Task<bool>(QJsonObject item)> downloadMedia;
    // Run once on the push context's thread before its first push: the facilities it keeps
    // per thread (notifications on a bus connection of its own, ...). What it answers is
    // released on that thread when the context ends.
    std::function<std::shared_ptr<void>()> setUpContext;

    // The program's: the default encryption, the window's state (WindowState), the calls'
    // background steps, the context's download manager, and popups on the session bus.
    static std::shared_ptr<BackgroundServices> defaults();
    // The push context's popups on a bus connection of its own (a connection serves the
    // thread that made it): the session bus, or the bus at the address. Installed for the
    // calling thread until what it answers is released there.
    static std::shared_ptr<void> contextNotifications(QString busAddress = {});
};

}  // namespace velm::chat
