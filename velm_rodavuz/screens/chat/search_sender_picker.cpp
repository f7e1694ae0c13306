#include "velm_rodavuz/screens/chat/search_sender_picker.h"

#include "velm_rodavuz/widgets/user_avatar.h"

#include <QVariantMap>

#include <utility>

namespace velm::app {

SearchSenderPicker::SearchSenderPicker(core::ProviderScope* avatars, QObject* parent)
    : QObject(parent), avatars_(avatars) {}

SearchSenderPicker::~SearchSenderPicker() = default;

void SearchSenderPicker::show(QStringList senderIds, std::optional<QString> selected, Label label, Picked picked) {
    senders_.clear();
    for (const QString& id : senderIds) {
        Sender s{id, label ? label(id) : id, nullptr};
        if (avatars_) {
            auto avatar = std::make_unique<RefreshingUserAvatar>(*avatars_);
            avatar->show(id, s.label, 20);
            s.avatar = std::move(avatar);
        }
        senders_.push_back(std::move(s));
    }
    selected_ = std::move(selected);
    picked_ = std::move(picked);
    searchShown_ = false;
    nameQuery_.clear();
    open_ = true;
    Q_EMIT changed();
}

std::vector<const SearchSenderPicker::Sender*> SearchSenderPicker::kept() const {
    const QString needle = nameQuery_.trimmed().toLower();
    std::vector<const Sender*> out;
    for (const Sender& s : senders_)
        if (needle.isEmpty() || s.label.toLower().contains(needle)) out.push_back(&s);
    return out;
}

QVariantList SearchSenderPicker::rows() const {
    QVariantList out;
    for (const Sender* s : kept())
        out << QVariantMap{{"id", s->id},
                           {"label", s->label},
                           {"selected", selected_ && *selected_ == s->id},
                           {"avatar", QVariant::fromValue(static_cast<QObject*>(s->avatar.get()))}};
    return out;
}

QString SearchSenderPicker::emptyText() const {
    return !nameQuery_.trimmed().isEmpty() && kept().empty() ? QStringLiteral("No members match your search") : QString();
}

void SearchSenderPicker::toggleSearch() {
    searchShown_ = !searchShown_;
    if (!searchShown_) nameQuery_.clear();
    Q_EMIT changed();
}

void SearchSenderPicker::setNameQuery(const QString& text) {
    if (text == nameQuery_) return;
    nameQuery_ = text;
    Q_EMIT changed();
}

void SearchSenderPicker::pick(const QString& userId) {
    if (!open_) return;
    Picked picked = std::move(picked_);
    dismiss();
    if (picked) picked(userId.isEmpty() ? std::nullopt : std::optional<QString>(userId));
}

void SearchSenderPicker::dismiss() {
    if (!open_) return;
    open_ = false;
    picked_ = nullptr;
    searchShown_ = false;
    nameQuery_.clear();
    Q_EMIT changed();
    // The view lets go of the pictures first.
    std::vector<Sender> gone = std::exchange(senders_, {});
    for (Sender& s : gone)
        if (s.avatar) s.avatar.release()->deleteLater();
}

}  // namespace velm::app
