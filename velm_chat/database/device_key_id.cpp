/*
 * Looks up a user's device key id through a replaceable reader, falling back to the secure store
 * while none is installed. The reader is shared by all threads and guarded by a mutex.
 */
#include "velm_chat/database/device_key_id.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "velm_chat/utils/logger.h"

#include <mutex>

namespace velm::chat {

namespace {
std::mutex readerMutex;
DeviceKeyIdReader& installedReader() {
    static DeviceKeyIdReader reader;
    return reader;
}
}  // namespace

QCoro::Task<std::optional<QString>> DeviceKeyId::read(QString userId) {
    DeviceKeyIdReader reader;
    {
        // Copied under the lock and called outside it, so the mutex is not held across a
        // suspension. The copy lives in the coroutine frame, so install() may replace the shared
        // reader while this one still runs.
        std::lock_guard lock(readerMutex);
        reader = installedReader();
    }
    if (!reader) co_return co_await readFromSecureStore(std::move(userId));
    co_return co_await reader(std::move(userId));
}

void DeviceKeyId::install(DeviceKeyIdReader reader) {
    std::lock_guard lock(readerMutex);
    installedReader() = std::move(reader);
}

QCoro::Task<std::optional<QString>> DeviceKeyId::readFromSecureStore(QString userId) {
    std::optional<QString> value;
    try {
        value = co_await platform::SecureStore::instance().read(QStringLiteral("device_key_id_") + userId);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read device key id for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
        co_return std::nullopt;
    }
    // An empty entry counts as absent, so callers need to test only for none.
    if (!value || value->isEmpty()) co_return std::nullopt;
    co_return value;
}

}  // namespace velm::chat
