#pragma once

#include <QString>

#include <functional>

// This device learning that it was removed from its account: the registry's row says
// revoked, or the server refuses its requests or its refresh because of the removal. The
// application stops the account on this device when told.
namespace velm::chat::device_removal {

// Whether a refusal's text is the server's answer to a removed device.
bool isRemovalRefusal(const QString& errorText);

// Called on the thread that installs it, at most once per account and run. A report that
// came before the handler is delivered when it is installed.
void setHandler(std::function<void(QString userId)> handler);
void report(const QString& userId);
// Forgets what was reported (the account signed in again).
void reset();

}  // namespace velm::chat::device_removal
