#pragma once

#include "velm_rodavuz/screens/linking/link_this_device_screen.h"

#include <functional>

namespace velm::app {

class DialogService;
class Navigator;
class SnackBarHost;

struct LinkingSectionHost {
    LinkingHost linking;
    std::function<Navigator&()> navigator;
    std::function<DialogService&()> dialogs;
    std::function<SnackBarHost&()> snackBars;
    std::function<std::optional<QString>()> currentUserId;
};

// The program's linking services: the process-wide linking service, this thread's
// encryption service, registry and network health.
LinkingHost programLinkingHost();

// "LinkThisDeviceScreen", "LinkDeviceScanScreen" and "LinkedDevicesScreen".
void defineLinkingSection(LinkingSectionHost host);

}  // namespace velm::app
