#pragma once

#include <QString>

namespace velm::chat {
struct Message;
}

namespace velm::app::media_download_state {

// Whether the row's media is still on the server and no download of it runs: a tap on its
// bubble starts one.
bool canStartDownload(const chat::Message& m);
// The line under a media placeholder: "Tap to download", "Downloading 40%", the failure,
// or empty when there is nothing to say.
QString caption(const chat::Message& m);
// 0..1 while a download runs, else -1.
double progress(const chat::Message& m);
// A tap on the media of this row: starts its download when it can (never throws).
void tap(const chat::Message& m);

}  // namespace velm::app::media_download_state
