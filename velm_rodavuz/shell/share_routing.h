#pragma once

#include "platform/share_intake.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace velm::app {

class Navigator;

// What the shared content's first item becomes on the "send to" screen: a text (links
// included) or a file path, with the MIME type handed on.
struct SharedPayload {
    QString payload;
    bool textShare = false;
    bool contactCard = false;
    std::optional<QString> mimeType;
};
// The first item of a share (payload trimmed): a contact card by its MIME type or ".vcf"
// name, a text share when it is no existing file and a link or a text, else a file.
SharedPayload sharedPayloadOf(const platform::SharedMediaFile& item);

struct ShareRoutingHost {
    // None until the root view exists: a share then is dropped.
    std::function<Navigator*()> navigator;
    // Whether the signed-in home shows: before it, the share waits for it.
    std::function<bool()> homeShown;
    std::function<void()> raiseWindow;
};

// The root state's intake of content shared into the program: what it was started with
// and what later starts hand over go to the "send to" screen ("ShareTargetScreen"), one
// share at a time. Content shared before the signed-in home shows (at start-up, or while
// signed out) is kept, in memory only, and shown once home shows; a share while another is
// being handled is dropped.
class ShareRouting : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxBatch = 30;
    static constexpr char kRouteName[] = "ShareTargetScreen";

    ShareRouting(platform::ShareIntake& source, ShareRoutingHost host, QObject* parent = nullptr);
    ~ShareRouting() override;

    // Once: follows the stream of later shares, then takes the launch content.
    void initShareIntentHandling();
    void handleSharedFiles(const QList<platform::SharedMediaFile>& files);
    // The signed-in home shows (again): a kept share opens now.
    void homeAvailable();

    bool isHandlingSharedFiles() const { return handling_; }
    bool hasKeptShare() const { return kept_.has_value(); }

private:
    void handleSharedMediaBatch(const QList<platform::SharedMediaFile>& media);
    // Opens the screen over the first page, or keeps it for home; clears the busy flag
    // when there is no navigator.
    void route(QVariantMap arguments);
    void open(const QVariantMap& arguments);

    platform::ShareIntake& source_;
    ShareRoutingHost host_;
    bool handling_ = false;
    std::optional<QVariantMap> kept_;
    int openHandle_ = 0;
    QMetaObject::Connection closeWatch_;
};

}  // namespace velm::app
