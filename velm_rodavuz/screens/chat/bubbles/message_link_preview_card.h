#pragma once

#include "velm_rodavuz/services/link_preview/link_metadata.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct Message;
}

namespace velm::app {

// The card under a text with a link: the page's host, title, description and picture, from
// the process's memory, the disk caches or one shared fetch. A tap hands the link back.
class MessageLinkPreviewCard final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString url READ url CONSTANT)
    Q_PROPERTY(QString host READ host CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
    Q_PROPERTY(QString imageSource READ imageSource NOTIFY changed)
    Q_PROPERTY(bool imageLoading READ imageLoading NOTIFY changed)

public:
    using TapAction = std::function<void(const QString& url)>;
    MessageLinkPreviewCard(QString url, TapAction tap, QObject* parent = nullptr);

    // The link a text message previews: the first one of its text; none for a view-once message.
    static std::optional<QString> previewedLink(const chat::Message& message);

    QString url() const { return url_; }
    QString host() const { return host_; }
    bool loading() const { return loading_; }
    bool failed() const { return failed_; }
    // The page's title, or the host when it has none.
    QString title() const;
    // Empty unless the page's description says more than its title or its address.
    QString description() const;
    bool hasImage() const { return imageAddress().has_value(); }
    // The picture's local file address, empty until it is on disk.
    QString imageSource() const;
    bool imageLoading() const { return imageLoading_; }
    std::optional<LinkMetadata> metadata() const { return metadata_; }

    Q_INVOKABLE void tap();

Q_SIGNALS:
    void changed();

private:
    std::optional<QString> imageAddress() const;
    void take(bool negative, std::optional<LinkMetadata> metadata);
    void resolveImage(bool redraw);
    static QCoro::Task<> load(QPointer<MessageLinkPreviewCard> self, QString fetchUrl);
    static QCoro::Task<> downloadImage(QPointer<MessageLinkPreviewCard> self, QString address);

    QString url_;
    QString host_;
    std::optional<QString> fetchUrl_;
    TapAction tap_;
    std::optional<LinkMetadata> metadata_;
    bool loading_ = true;
    bool failed_ = false;
    std::optional<QString> localImagePath_;
    bool imageLoading_ = false;
};

}  // namespace velm::app
