#include "velm_chat/services/data/bg_write_port.h"

#include "core/async.h"
#include "core/named_ports.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

const QString BgWritePort::kPortName = QStringLiteral("velm_chat_bg_writes_main");

BgWritePort::BgWritePort(InsertedHandler onInserted) : onInserted_(std::move(onInserted)) {}

BgWritePort::~BgWritePort() { teardown(); }

void BgWritePort::setup() {
    teardown();
    port_ = std::make_unique<core::ReceivePort>([this](const QJsonValue& message) { handleSignal(message); });
    core::port_names::registerPortWithName(port_->sendPort(), kPortName);
    Logger::info(QStringLiteral("BG_WRITE_PORT: listening on ") + kPortName);
}

void BgWritePort::teardown() {
    if (!port_) return;
    const auto registered = core::port_names::lookupPortByName(kPortName);
    if (registered && *registered == port_->sendPort()) core::port_names::removePortNameMapping(kPortName);
    port_->close();
    port_.reset();
}

void BgWritePort::handleSignal(const QJsonValue& message) {
    if (!message.isObject()) return;
    const QJsonObject signal = message.toObject();
    const QString event = signal.value(QStringLiteral("event")).toString();
    if (event == u"download_update") {
        try {
            ChatSession::requireDb().notifyTablesChanged();
        } catch (...) {
            Logger::warning(QStringLiteral("BG_WRITE_PORT: notifyTablesChanged (download_update) failed: ") +
                            core::currentExceptionText());
        }
    } else if (event == u"inserted") {
        if (onInserted_) onInserted_(signal);
    }
}

}  // namespace velm::chat
