#include "velm_rodavuz/screens/contacts/nickname_dialog.h"

#include "core/async.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/services/snack_bar_host.h"

namespace velm::app {

NicknameRevisionProvider& NicknameRevisionProvider::instance() {
    thread_local NicknameRevisionProvider provider;
    return provider;
}

void NicknameRevisionProvider::bump(const QString& userId) {
    value_ = NicknameRevision{(value_ ? value_->revision : 0) + 1, userId};
    Q_EMIT changed();
}

QString normalizeNickname(const QString& text) { return text.trimmed().left(20).trimmed(); }

NicknameDialogModel::NicknameDialogModel(QString userId, QString shownName, std::optional<QString> currentNickname,
                                         SnackBarHost& snacks, Store store, QObject* parent, QString subtitle)
    : QObject(parent),
      userId_(std::move(userId)),
      shownName_(std::move(shownName)),
      current_(std::move(currentNickname)),
      snacks_(snacks),
      store_(std::move(store)),
      subtitle_(subtitle.trimmed().isEmpty() ? QString() : std::move(subtitle)),
      text_(current_.value_or(QString())) {
    if (!store_) {
        store_ = [](const QString& id, const QString& nickname) {
            chat::DatabaseService::instance().setContactNickname(id, nickname);
        };
    }
}

QString NicknameDialogModel::title() const {
    return current_ && !current_->trimmed().isEmpty() ? QStringLiteral("Edit nickname") : QStringLiteral("Set nickname");
}

QString NicknameDialogModel::explanation() const {
    return QStringLiteral("Only visible to you. Shown instead of ") + shownName_ +
           QStringLiteral(" everywhere this person appears.");
}

void NicknameDialogModel::setText(const QString& text) {
    text_ = text.left(20);
    Q_EMIT changed();
}

bool NicknameDialogModel::save() {
    if (saving_) return false;
    saving_ = true;
    Q_EMIT changed();
    try {
        store_(userId_, normalizeNickname(text_));
        chat::GroupSenderCache::evictUser(userId_);
        NicknameRevisionProvider::instance().bump(userId_);
    } catch (...) {
        saving_ = false;
        Q_EMIT changed();
        snacks_.show(QStringLiteral("Could not save nickname: ") + core::currentExceptionText());
        return false;
    }
    Q_EMIT closed(true);
    return true;
}

}  // namespace velm::app
