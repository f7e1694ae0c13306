/*
 * Looks an entry up under its current name first and falls back to the earlier one, moving what it
 * finds there.
 */
#include "velm_chat/services/encryption/renamed_entry.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "velm_chat/utils/logger.h"

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat::encryption {

QCoro::Task<std::optional<QString>> readMovingEarlierName(platform::SecureStore* store, QString name,
                                                         QString earlierName) {
    std::optional<QString> value = co_await store->read(name);
    if (value) co_return value;
    std::optional<QString> earlier = co_await store->read(earlierName);
    if (!earlier) co_return std::nullopt;
    try {
        // Written before the old one is removed: a failure between the two leaves the value under
        // both names, not under neither.
        co_await store->write(name, *earlier);
        co_await store->remove(earlierName);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not move a key entry to its account's name: ") +
                        core::currentExceptionText());
    }
    // The value was read already, so a failed move does not withhold it.
    co_return earlier;
}

}  // namespace velm::chat::encryption
