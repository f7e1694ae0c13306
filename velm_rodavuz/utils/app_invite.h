#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// The invitation to join the product. This desktop has no system share sheet: the
// invitation is handed to the desktop's mail composer (a "mailto:" address with the subject
// and the text), which is where it shares a text.
namespace velm::app::app_invite {

inline constexpr char kSubject[] = "Join me on velm";
// The product's download page; VELM_DOWNLOAD_PAGE_URL replaces it.
inline constexpr char kDefaultDownloadPage[] = "https://velm.chat/download";

// "Join me on velm — a private, fast messenger." and, on the next line, the download page.
QString inviteText();
// The address the desktop opens for the invitation.
QUrl inviteMailUrl();
// Opens it; the answer is not examined.
void shareVelmInvite(const std::function<bool(const QUrl&)>& launch);

}  // namespace velm::app::app_invite
