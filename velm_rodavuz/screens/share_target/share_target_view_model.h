#pragma once

#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace velm::app {

class Navigator;

// What the "send to" screen was opened with: a file path or a text with its MIME type, or
// a list of images and videos ({"path", "isImage"}).
struct SharedContent {
    std::optional<QString> filePath;
    std::optional<QString> text;
    std::optional<QString> mimeType;
    QVariantList mediaItems;

    static SharedContent fromArguments(const QVariantMap& arguments);
};

// The shared content as the conversation screen takes it, and what the preview shows.
struct SharedHandoff {
    // "text", "image", "video", "document", "contact", "media" or "unavailable".
    QString kind;
    // "sharedText", "sharedImagePath", "sharedVideoPath", "sharedDocument", "sharedContact"
    // or "sharedFiles"; empty when nothing can be handed on.
    QVariantMap chatArguments;
    QString title;
    QString detail;
    QStringList imageUrls;
};
// A contact card file is read here (a vCard); a file that is gone or a card that cannot be
// read is "unavailable".
SharedHandoff handoffFor(const SharedContent& content);

struct ShareTargetActions {
    // The account's conversations and the signed-in user (the forward sheet's defaults).
    ForwardSheetServices conversations;
    // Opens the picked conversation: the split view's selection on the desktop, else the
    // "chat" page; closes this screen.
    ChatOpener opener;
    std::function<Navigator&()> navigator;
};

// The "send to" screen: the user's conversations with a search, a preview of what is
// shared, and the pick that opens the conversation with it. Leaving sends nothing.
class ShareTargetViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString previewKind READ previewKind CONSTANT)
    Q_PROPERTY(QString previewTitle READ previewTitle CONSTANT)
    Q_PROPERTY(QString previewDetail READ previewDetail CONSTANT)
    Q_PROPERTY(QStringList previewImages READ previewImages CONSTANT)
    Q_PROPERTY(bool canShare READ canShare CONSTANT)

public:
    ShareTargetViewModel(ShareTargetActions actions, const SharedContent& content, QObject* parent = nullptr);

    QVariantList rows() const;
    QString query() const { return query_; }
    QString emptyText() const;
    QString previewKind() const { return handoff_.kind; }
    QString previewTitle() const { return handoff_.title; }
    QString previewDetail() const { return handoff_.detail; }
    QStringList previewImages() const { return handoff_.imageUrls; }
    bool canShare() const { return !handoff_.chatArguments.isEmpty(); }
    const SharedHandoff& handoff() const { return handoff_; }

    Q_INVOKABLE void setQuery(const QString& text);
    // Opens the conversation with the shared content; once.
    Q_INVOKABLE void pick(const QString& chatId);

Q_SIGNALS:
    void changed();

private:
    ShareTargetActions actions_;
    SharedHandoff handoff_;
    std::optional<QString> owner_;
    std::vector<std::pair<chat::Chat, QString>> chats_;
    QString query_;
    bool picked_ = false;
};

}  // namespace velm::app
