#pragma once

#include <QString>
#include <QUrl>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// Opens the platform's handler for a link: false when nothing can open it.
using LinkLauncher = std::function<bool(const QUrl& url)>;
// The desktop's default handler.
bool launchWithDesktop(const QUrl& url);

// A tap on a link in a bubble: the link (with "https://" in front when it has no scheme)
// opens only after the user confirms it in "Open Link"; a link that cannot be opened is
// reported, never thrown.
QCoro::Task<> handleLinkTap(QString link, DialogService* dialogs, SnackBarHost* snackBars, LinkLauncher launch);

}  // namespace velm::app
