#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velm::app {

class SnackBarHost;

// Which user's private nickname changed last, and how many changes this run has seen.
struct NicknameRevision {
    int revision = 0;
    QString userId;
};

// The application-wide latest revision; screens that name senders listen to it.
class NicknameRevisionProvider : public QObject {
    Q_OBJECT

public:
    static NicknameRevisionProvider& instance();
    const std::optional<NicknameRevision>& value() const { return value_; }
    void bump(const QString& userId);

Q_SIGNALS:
    void changed();

private:
    std::optional<NicknameRevision> value_;
};

// The nickname as stored: trimmed, cut to 20 UTF-16 code units and trimmed again; empty
// clears it.
QString normalizeNickname(const QString& text);

// The nickname dialog's state and its save.
class NicknameDialogModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    // "@" + username under the explanation; empty when the caller gives none.
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)

public:
    // store writes the nickname (empty clears it); it may throw.
    using Store = std::function<void(const QString& userId, const QString& nickname)>;
    NicknameDialogModel(QString userId, QString shownName, std::optional<QString> currentNickname, SnackBarHost& snacks,
                        Store store = {}, QObject* parent = nullptr, QString subtitle = {});

    QString title() const;
    QString explanation() const;
    QString subtitle() const { return subtitle_; }
    const QString& userId() const { return userId_; }
    QString text() const { return text_; }
    void setText(const QString& text);
    bool saving() const { return saving_; }
    // True once stored; false when it failed (the snack tells why) or a save is running.
    Q_INVOKABLE bool save();

Q_SIGNALS:
    void changed();
    void closed(bool saved);

private:
    QString userId_;
    QString shownName_;
    std::optional<QString> current_;
    SnackBarHost& snacks_;
    Store store_;
    QString subtitle_;
    QString text_;
    bool saving_ = false;
};

}  // namespace velm::app
