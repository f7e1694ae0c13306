#pragma once

#include <QString>

// How this computer appears in the account's device list.
namespace velm::chat::device_naming {

// The platform this build registers with: the setting VELM_DEVICE_PLATFORM, else the
// system it was built for ("linux", "windows" or "macos").
QString thisPlatform();

// What a device of the platform is called: "Linux PC", "Windows PC", "Mac", "Android
// phone", "iPhone or iPad"; none for a platform without a name.
QString platformDeviceName(const QString& platform);

// The name this computer registers with: the platform's name and, when the system gives
// one, the host name in brackets ("Linux PC (orla-laptop)"), so that two computers of one
// account differ in every list.
QString thisDeviceName(const QString& platform, const QString& hostName);
// The same for this platform and this computer's host name.
QString thisDeviceName();

}  // namespace velm::chat::device_naming
