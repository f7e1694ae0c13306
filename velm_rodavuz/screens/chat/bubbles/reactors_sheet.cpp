#include "velm_rodavuz/screens/chat/bubbles/reactors_sheet.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/bubbles/reaction_chips.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QPointer>
#include <QVariantMap>

namespace velm::app {

ReactorsBottomSheet::ReactorsBottomSheet(QObject* parent) : QObject(parent) {}

ReactorsBottomSheet::~ReactorsBottomSheet() = default;

void ReactorsBottomSheet::show(ReactorsRequest request) {
    request_ = std::move(request);
    counts_.clear();
    pairs_.clear();
    names_.clear();
    QStringList ids;
    for (const auto& [emoji, users] : parseReactions(request_.reactionsJson)) {
        if (users.isEmpty()) continue;
        counts_.emplace_back(emoji, int(users.size()));
        for (const QString& id : users) {
            pairs_.push_back({emoji, id});
            if (!ids.contains(id)) ids << id;
        }
    }
    open_ = true;
    loading_ = true;
    // A load still under way for an earlier opening no longer applies.
    const quint64 generation = ++generation_;
    Q_EMIT changed();
    if (!request_.loadUserNames) {
        loading_ = false;
        Q_EMIT changed();
        return;
    }
    core::start(loadNames(QPointer<ReactorsBottomSheet>(this), generation, request_.loadUserNames, ids),
                QStringLiteral("reactors names"));
}

QCoro::Task<> ReactorsBottomSheet::loadNames(QPointer<ReactorsBottomSheet> self, quint64 generation,
                                             ReactorNameLoader loader, QStringList ids) {
    QHash<QString, QString> names;
    try {
        auto loading = loader(std::move(ids));
        names = co_await std::move(loading);
    } catch (...) {
        // Everyone else stays "User".
        names.clear();
    }
    if (!self || self->generation_ != generation) co_return;
    self->names_ = std::move(names);
    self->loading_ = false;
    Q_EMIT self->changed();
}

void ReactorsBottomSheet::dismiss() {
    if (!open_) return;
    open_ = false;
    ++generation_;
    loading_ = false;
    Q_EMIT changed();
}

void ReactorsBottomSheet::tapRow(int index) {
    if (index < 0 || size_t(index) >= pairs_.size()) return;
    const Pair pair = pairs_[size_t(index)];
    if (!request_.currentUserId || pair.userId != *request_.currentUserId) return;
    const auto remove = request_.onRemoveReaction;
    dismiss();
    if (remove) remove(pair.emoji);
}

QString ReactorsBottomSheet::allLabel() const { return QStringLiteral("All: ") + QString::number(pairs_.size()); }

QVariantList ReactorsBottomSheet::emojiCounts() const {
    QVariantList out;
    for (const auto& [emoji, count] : counts_) out << QVariantMap{{"emoji", emoji}, {"count", QString::number(count)}};
    return out;
}

QString ReactorsBottomSheet::titleOf(const QString& userId) const {
    if (request_.currentUserId && userId == *request_.currentUserId) return QStringLiteral("You");
    const QString name = names_.value(userId).trimmed();
    return name.isEmpty() ? QStringLiteral("User") : name;
}

UserAvatarState* ReactorsBottomSheet::avatarFor(const QString& userId, const QString& name) const {
    std::unique_ptr<UserAvatarState>& avatar = avatars_[userId];
    if (!avatar) avatar = std::make_unique<UserAvatarState>();
    avatar->configure(userId, name, kAvatarRadius, std::nullopt);
    return avatar.get();
}

QVariantList ReactorsBottomSheet::rows() const {
    QVariantList out;
    for (const Pair& pair : pairs_) {
        const bool mine = request_.currentUserId && pair.userId == *request_.currentUserId;
        const QString title = titleOf(pair.userId);
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(pair.userId);
        const QString name = names_.value(pair.userId, title);
        out << QVariantMap{{"userId", pair.userId},
                           {"title", title},
                           {"mine", mine},
                           {"emoji", pair.emoji},
                           {"avatar", QVariant::fromValue<QObject*>(avatarFor(pair.userId, name))},
                           {"initial", colorful_avatar::initialFor(name)},
                           {"background", colours.background},
                           {"foreground", colours.foreground}};
    }
    return out;
}

}  // namespace velm::app
