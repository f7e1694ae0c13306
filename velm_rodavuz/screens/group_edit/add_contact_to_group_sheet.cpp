#include "velm_rodavuz/screens/group_edit/add_contact_to_group_sheet.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/group_membership.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/group_avatar.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace velm::app {

namespace {

constexpr double kSheetAvatarRadius = 20;

}  // namespace

AddContactToGroupActions AddContactToGroupActions::live(core::ProviderScope& scope) {
    AddContactToGroupActions a;
    a.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    a.allChats = [] { return chat::DatabaseService::instance().getAllChats(); };
    a.invite = [](QString conversationId, QStringList userIds) -> QCoro::Task<QStringList> {
        auto adding = chat::DatabaseService::instance().addMembersToGroupConversation(conversationId, userIds);
        const chat::AddMembersToGroupResult result = co_await std::move(adding);
        co_return result.invitedUserIds;
    };
    a.refreshChats = [&scope] { scope.invalidate(chat::chatsStreamProvider); };
    return a;
}

AddContactToGroupSheet::AddContactToGroupSheet(AddContactToGroupActions actions, SnackBarHost& snacks,
                                               QString contactId, QString contactName, Close close, QObject* parent)
    : QObject(parent),
      actions_(std::move(actions)),
      snacks_(snacks),
      contactId_(std::move(contactId)),
      contactName_(std::move(contactName)),
      close_(std::move(close)) {
    load();
}

AddContactToGroupSheet::~AddContactToGroupSheet() { scope_.close(); }

QStringList AddContactToGroupSheet::parseJsonIdList(const QString& text) {
    if (text.isEmpty()) return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return {};
    QStringList out;
    for (const QJsonValue& v : doc.array()) out << (v.isString() ? v.toString() : v.toVariant().toString());
    return out;
}

QString AddContactToGroupSheet::friendlyError(const QString& error) {
    QString text = error;
    const qsizetype at = text.indexOf(QLatin1String("Exception: "));
    if (at >= 0) text.remove(at, 11);
    text = text.trimmed();
    return text.isEmpty() ? QStringLiteral("Could not add to the group.") : text;
}

void AddContactToGroupSheet::load() {
    std::vector<AdminGroup> found;
    try {
        const std::optional<QString> me = actions_.signedInUserId ? actions_.signedInUserId() : std::nullopt;
        if (me && actions_.allChats) {
            for (const chat::Chat& c : actions_.allChats()) {
                if (c.isArchived || c.type != QLatin1String("group")) continue;
                if (!parseJsonIdList(c.adminIds).contains(*me)) continue;
                const QStringList participants = parseJsonIdList(c.participantIds);
                if (participants.contains(contactId_)) continue;
                const QString name = c.name.value_or(QString()).trimmed();
                found.push_back(AdminGroup{c.id, name.isEmpty() ? QStringLiteral("Group") : name, c.avatarUrl,
                                           int(participants.size())});
            }
            std::stable_sort(found.begin(), found.end(), [](const AdminGroup& x, const AdminGroup& y) {
                return x.name.toLower() < y.name.toLower();
            });
        }
    } catch (...) {
        chat::Logger::warning(QStringLiteral("AddContactToGroup: load failed: ") + core::currentExceptionText());
        found.clear();
    }
    avatars_.clear();
    for (const AdminGroup& g : found) {
        auto avatar = std::make_unique<GroupAvatarState>();
        avatar->configure(g.id, g.name, g.avatarUrl, kSheetAvatarRadius);
        avatars_.push_back(std::move(avatar));
    }
    groups_ = std::move(found);
    Q_EMIT changed();
}

QString AddContactToGroupSheet::emptyText() const {
    return QStringLiteral("No groups available — you either administer no groups, or ") + contactName_ +
           QStringLiteral(" is already in all of them.");
}

QVariantList AddContactToGroupSheet::rows() const {
    QVariantList out;
    if (!groups_) return out;
    for (size_t i = 0; i < groups_->size(); ++i) {
        const AdminGroup& g = (*groups_)[i];
        out << QVariantMap{{"id", g.id},
                           {"name", g.name},
                           {"subtitle", g.memberCount == 1 ? QStringLiteral("1 member")
                                                           : QString::number(g.memberCount) + QStringLiteral(" members")},
                           {"avatar", QVariant::fromValue<QObject*>(avatars_[i].get())},
                           {"inviting", inviting_ == g.id}};
    }
    return out;
}

void AddContactToGroupSheet::invite(const QString& groupId) {
    if (inviting_ || !groups_) return;
    const auto it = std::find_if(groups_->begin(), groups_->end(), [&](const AdminGroup& g) { return g.id == groupId; });
    if (it == groups_->end()) return;
    core::start(inviteTo(*it), QStringLiteral("add contact to group"));
}

QCoro::Task<> AddContactToGroupSheet::inviteTo(AdminGroup group) {
    if (inviting_) co_return;
    inviting_ = group.id;
    Q_EMIT changed();
    const auto guard = scope_.guard();
    // Kept for after the wait: the snack shows over whatever is left.
    SnackBarHost& snacks = snacks_;
    const AddContactToGroupActions actions = actions_;
    const QString name = contactName_;
    QStringList invited;
    try {
        auto inviting = actions.invite(group.id, QStringList{contactId_});
        invited = co_await std::move(inviting);
    } catch (...) {
        const QString error = core::currentExceptionText();
        chat::Logger::warning(QStringLiteral("AddContactToGroup: invite failed for ") + group.id + QStringLiteral(": ") +
                              error);
        if (!guard.alive()) co_return;
        inviting_.reset();
        Q_EMIT changed();
        snacks.show(friendlyError(error));
        co_return;
    }
    if (actions.refreshChats) actions.refreshChats();
    if (!guard.alive()) co_return;
    const Close close = close_;
    if (close) close();
    snacks.show(invited.isEmpty() ? name + QStringLiteral(" is already a member or has a pending invite")
                                  : QStringLiteral("Invited ") + name + QStringLiteral(" to ") + group.name);
}

}  // namespace velm::app
