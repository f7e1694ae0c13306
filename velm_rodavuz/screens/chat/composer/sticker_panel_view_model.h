#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/sticker_packs_table.h"
#include "velm_chat/database/tables/stickers_table.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// The composer's sticker panel: the tray (recents first, then the packs by their order), the
// grid of the chosen tab, the import of the user's own files and the deletion of their own
// stickers, all through the sticker library. A tapped sticker is handed on; the panel stays.
class StickerPanelViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    Q_PROPERTY(QString selectedTab READ selectedTab NOTIFY changed)
    // "loading", "error" or "ready" for the pack list (an error replaces the whole panel).
    Q_PROPERTY(QString packsState READ packsState NOTIFY changed)
    // "loading", "error", "empty" or "ready" for the chosen tab's grid.
    Q_PROPERTY(QString gridState READ gridState NOTIFY changed)
    // The error or empty text of the panel or its grid.
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QVariantList stickers READ stickers NOTIFY changed)

public:
    static constexpr auto kRecentsTab = "__recents__";
    using SendSticker = std::function<void(const QString& stickerId, const QString& path)>;

    StickerPanelViewModel(SendSticker send, SnackBarHost& snacks, DialogService* dialogs, QObject* parent = nullptr);
    ~StickerPanelViewModel() override;

    bool active() const { return opening_ > 0 && open_; }
    QVariantList tabs() const;
    QString selectedTab() const { return selected_; }
    QString packsState() const;
    QString gridState() const;
    QString notice() const;
    QVariantList stickers() const;

    // The panel is drawn: its sources are watched, on the recents tab. Closing stops them.
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    Q_INVOKABLE void selectTab(const QString& key);
    Q_INVOKABLE void tap(int index);
    // Only a sticker of the user's own pack asks to be deleted.
    Q_INVOKABLE void longPress(int index);
    // The file dialog's choice, copied into the user's own pack.
    Q_INVOKABLE void importFiles(const QList<QUrl>& files);

    // An image's address for QML: assets from the resources, the rest from the disc.
    static QString imageSource(const QString& path);

Q_SIGNALS:
    void changed();

private:
    void watchGrid();
    static QCoro::Task<> importSteps(QPointer<StickerPanelViewModel> self, QStringList paths, int opening);
    static QCoro::Task<> deleteSteps(QPointer<StickerPanelViewModel> self, chat::Sticker sticker, int opening);

    SendSticker send_;
    QPointer<SnackBarHost> snacks_;
    QPointer<DialogService> dialogs_;
    QString selected_ = QString::fromLatin1(kRecentsTab);
    bool open_ = false;
    int opening_ = 0;  // one more at every opening, so late answers of a closed panel stop
    std::shared_ptr<chat::LiveQuery<std::vector<chat::StickerPack>>> packs_;
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Sticker>>> grid_;
    QString packsError_;
    QString gridError_;
    bool gridLoaded_ = false;
};

}  // namespace velm::app
