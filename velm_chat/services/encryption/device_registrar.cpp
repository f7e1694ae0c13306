/*
 * Keeps a plain, non-owning pointer, so a registrar must stay alive while it is installed.
 */
#include "velm_chat/services/encryption/device_registrar.h"

namespace velm::chat {

namespace {
DeviceRegistrar* g_registrar = nullptr;
}

DeviceRegistrar* DeviceRegistrar::installed() { return g_registrar; }
void DeviceRegistrar::install(DeviceRegistrar* registrar) { g_registrar = registrar; }

}  // namespace velm::chat
