#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class UserAvatarState;

// The names of users who reacted: user id → label.
using ReactorNameLoader = std::function<QCoro::Task<QHash<QString, QString>>(QStringList userIds)>;

// What a bubble hands the who-reacted sheet when it opens it.
struct ReactorsRequest {
    QString reactionsJson;
    std::optional<QString> currentUserId;
    ReactorNameLoader loadUserNames;
    // Takes the user's own reaction back; absent: the own rows take no tap.
    std::function<void(const QString& emoji)> onRemoveReaction;
};

// Who reacted with what: the header chips ("All: " and the number of pairs, then each
// emoji with its count) and one row per emoji and user with the user's avatar and name.
// Names load once when it opens; it keeps the reactions the bubble had then.
class ReactorsBottomSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString allLabel READ allLabel NOTIFY changed)
    Q_PROPERTY(QVariantList emojiCounts READ emojiCounts NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(qreal maxListHeightFraction READ maxListHeightFraction CONSTANT)

public:
    // The list stands at most this share of the window's height, then scrolls.
    static constexpr qreal kMaxListHeightFraction = 0.4;
    static constexpr double kAvatarRadius = 20;

    explicit ReactorsBottomSheet(QObject* parent = nullptr);
    ~ReactorsBottomSheet() override;

    void show(ReactorsRequest request);
    Q_INVOKABLE void dismiss();
    // A tap on a row: only the user's own rows answer, by taking that reaction back.
    Q_INVOKABLE void tapRow(int index);

    bool isOpen() const { return open_; }
    bool loading() const { return loading_; }
    QString allLabel() const;
    QVariantList emojiCounts() const;
    // {"userId", "title", "mine", "emoji", "avatar", "initial", "background", "foreground"}.
    QVariantList rows() const;
    qreal maxListHeightFraction() const { return kMaxListHeightFraction; }

Q_SIGNALS:
    void changed();

private:
    struct Pair {
        QString emoji;
        QString userId;
    };
    static QCoro::Task<> loadNames(QPointer<ReactorsBottomSheet> self, quint64 generation, ReactorNameLoader loader,
                                   QStringList ids);
    UserAvatarState* avatarFor(const QString& userId, const QString& name) const;
    QString titleOf(const QString& userId) const;

    ReactorsRequest request_;
    std::vector<std::pair<QString, int>> counts_;
    std::vector<Pair> pairs_;
    QHash<QString, QString> names_;
    bool open_ = false;
    bool loading_ = false;
    quint64 generation_ = 0;
    mutable std::map<QString, std::unique_ptr<UserAvatarState>> avatars_;
};

}  // namespace velm::app
