#include "velm_rodavuz/screens/group_edit/group_edit_view_model.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/provider_scope.h"
#include "platform/photo_library.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/screens/new_chat/note_counter.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QFile>
#include <QImageReader>

#include <stdexcept>

namespace velm::app {

namespace {

constexpr double kEditAvatarRadius = 56;

}  // namespace

GroupEditActions GroupEditActions::live(core::ProviderScope& scope) {
    GroupEditActions a;
    // Every step acts for the account whose screen this is: after a switch each is refused
    // before it reaches a service, the server or the next account's messaging.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    a.uploadGroupAvatar = [session](QString imagePath,
                                    QString conversationId) -> QCoro::Task<std::optional<QString>> {
        if (!session || !session->isCurrent()) co_return std::nullopt;
        AvatarService avatars;
        auto uploading = avatars.uploadGroupAvatar(imagePath, conversationId);
        std::optional<QString> url = co_await std::move(uploading);
        co_return url;
    };
    a.updateGroupAvatar = [session](QString avatarUrl, QString conversationId) -> QCoro::Task<> {
        auto updating = chat::DatabaseService::of(session).updateGroupConversationAvatar(avatarUrl, conversationId);
        co_await std::move(updating);
    };
    a.showNewAvatar = [&scope](QString avatarUrl, QString conversationId, QString imagePath) {
        if (avatarUrl.trimmed().isEmpty()) return;
        QFile file(imagePath);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the picked file cannot be read");
        const QString key = GroupAvatarLoader::groupAvatarCacheKey(conversationId);
        AvatarCache::shared().removeCachedAvatar(key);
        if (!AvatarCache::shared().store(key, avatarUrl, file.readAll()))
            throw std::runtime_error("the picture could not be cached");
        scope.read(chat::avatarRefreshProvider)->refreshAvatar(conversationId);
    };
    a.rename = [session](QString conversationId, QString name) -> QCoro::Task<QString> {
        auto renaming = chat::DatabaseService::of(session).renameGroupConversation(conversationId, name);
        const QString saved = co_await std::move(renaming);
        co_return saved;
    };
    a.sendNameChangedNotice = [&scope, session](QString conversationId, QString name) -> QCoro::Task<bool> {
        if (!session || !session->isCurrent()) co_return false;
        const std::shared_ptr<chat::MessageService> messages = scope.read(chat::messageServiceProvider);
        if (!messages || messages->isDisposed()) co_return false;
        const bool sent = co_await messages->sendGroupNameChangedNotice(conversationId, name);
        co_return sent;
    };
    a.refreshChat = [&scope](QString conversationId) {
        scope.invalidate(chat::chatsStreamProvider);
        scope.invalidate(chat::chatProvider(conversationId));
    };
    a.libraryPhotos = [] { return platform::libraryPhotos(); };
    return a;
}

GroupEditViewModel::GroupEditViewModel(GroupEditActions actions, SnackBarHost& snacks, QString conversationId,
                                       QString currentName, std::optional<QString> currentAvatarUrl,
                                       Finished finished, QObject* parent)
    : QObject(parent),
      actions_(std::move(actions)),
      snacks_(snacks),
      conversationId_(std::move(conversationId)),
      currentName_(std::move(currentName)),
      currentAvatarUrl_(std::move(currentAvatarUrl)),
      finished_(std::move(finished)),
      avatar_(std::make_unique<GroupAvatarState>()),
      name_(note_counter::clamp(currentName_, kMaxNameChars)) {
    avatar_->configure(conversationId_, currentName_, currentAvatarUrl_, kEditAvatarRadius);
}

GroupEditViewModel::~GroupEditViewModel() { scope_.close(); }

QObject* GroupEditViewModel::avatarObject() const { return avatar_.get(); }

void GroupEditViewModel::setName(const QString& text) {
    const QString fitted = note_counter::clamp(text, kMaxNameChars);
    if (fitted == name_) {
        // The field shows the cut text again.
        if (fitted != text) Q_EMIT changed();
        return;
    }
    name_ = fitted;
    Q_EMIT changed();
}

QString GroupEditViewModel::counterText() const {
    return QString::number(note_counter::graphemeCount(name_)) + QStringLiteral(" / ") + QString::number(kMaxNameChars);
}

bool GroupEditViewModel::hasChanges() const {
    const QString trimmed = name_.trimmed();
    return (!trimmed.isEmpty() && trimmed != currentName_.trimmed()) || !picked_.isEmpty();
}

void GroupEditViewModel::pickImage() {
    if (saving_) return;
    photos_ = actions_.libraryPhotos ? actions_.libraryPhotos() : QStringList();
    libraryOpen_ = true;
    Q_EMIT changed();
}

void GroupEditViewModel::closePicker() {
    libraryOpen_ = false;
    photos_.clear();
    Q_EMIT changed();
}

void GroupEditViewModel::choosePhoto(const QString& path) {
    // Only a photo the library offered: the view hands back what it was given.
    if (!photos_.contains(path)) return;
    closePicker();
    setPickedImage(path);
}

void GroupEditViewModel::setPickedImage(const QString& path) {
    if (path.isEmpty() || saving_) return;
    QImageReader reader(path);
    if (!reader.canRead()) {
        snacks_.show(QStringLiteral("Error selecting image: ") + reader.errorString());
        return;
    }
    picked_ = path;
    Q_EMIT changed();
}

void GroupEditViewModel::save() {
    if (saving_) return;
    core::start(saveChanges(), QStringLiteral("group edit save"));
}

QCoro::Task<> GroupEditViewModel::saveChanges() {
    if (saving_) co_return;
    const QString newName = name_.trimmed();
    const bool nameChanged = !newName.isEmpty() && newName != currentName_.trimmed();
    const bool photoChanged = !picked_.isEmpty();
    if (!nameChanged && !photoChanged) {
        if (finished_) finished_(std::nullopt);
        co_return;
    }
    if (newName.isEmpty()) {
        snacks_.show(QStringLiteral("Group name cannot be empty"), 4000);
        co_return;
    }
    saving_ = true;
    Q_EMIT changed();
    const auto guard = scope_.guard();
    // Leaving the page does not stop the save: the steps run on copies.
    const GroupEditActions actions = actions_;
    const QString conversationId = conversationId_;
    const QString picked = picked_;
    QStringList failed;
    std::optional<QString> newUrl;
    if (photoChanged) {
        try {
            auto uploading = actions.uploadGroupAvatar(picked, conversationId);
            newUrl = co_await std::move(uploading);
            if (!newUrl) throw std::runtime_error("Upload failed");
            auto updating = actions.updateGroupAvatar(*newUrl, conversationId);
            co_await std::move(updating);
            actions.showNewAvatar(*newUrl, conversationId, picked);
        } catch (...) {
            chat::Logger::warning(QStringLiteral("Group photo update failed: ") + core::currentExceptionText());
            failed << QStringLiteral("photo");
            newUrl.reset();
        }
    }
    std::optional<QString> savedName;
    if (nameChanged) {
        try {
            auto renaming = actions.rename(conversationId, newName);
            savedName = co_await std::move(renaming);
        } catch (...) {
            chat::Logger::warning(QStringLiteral("Group rename failed: ") + core::currentExceptionText());
            failed << QStringLiteral("name");
        }
        if (savedName) {
            try {
                auto noticing = actions.sendNameChangedNotice(conversationId, *savedName);
                co_await std::move(noticing);
            } catch (...) {
                chat::Logger::warning(QStringLiteral("Group rename notice failed: ") + core::currentExceptionText());
            }
        }
    }
    if ((savedName || newUrl) && actions.refreshChat) actions.refreshChat(conversationId);
    if (!guard.alive()) co_return;
    saving_ = false;
    Q_EMIT changed();
    if (!failed.isEmpty()) snacks_.show(QStringLiteral("Could not update ") + failed.join(QStringLiteral(" and ")));
    if (!savedName && !newUrl) co_return;
    if (finished_) finished_(GroupEditResult{savedName, newUrl});
}

}  // namespace velm::app
