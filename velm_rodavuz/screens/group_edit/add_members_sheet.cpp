#include "velm_rodavuz/screens/group_edit/add_members_sheet.h"

#include "core/async.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"

#include <QPointer>

namespace velm::app {

namespace {

QString inviteRowText(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

}  // namespace

AddMembersSheet::AddMembersSheet(Search search, SnackBarHost& snacks, QSet<QString> memberIds, int maxMembers,
                                 Finished finished, QObject* parent)
    : QObject(parent),
      search_(std::move(search)),
      snacks_(snacks),
      memberIds_(std::move(memberIds)),
      maxMembers_(maxMembers),
      finished_(std::move(finished)) {}

AddMembersSheet::~AddMembersSheet() { scope_.close(); }

QString AddMembersSheet::capacityText() const {
    if (full()) return QStringLiteral("This group is full (") + QString::number(maxMembers_) + QStringLiteral(" members).");
    return QStringLiteral("You can add up to ") + QString::number(freePlaces()) + QStringLiteral(" more (max ") +
           QString::number(maxMembers_) + QStringLiteral(" total).");
}

void AddMembersSheet::setQuery(const QString& text) {
    query_ = text;
    debounce_ = core::TimerHandle();
    if (text.trimmed().isEmpty()) {
        // Cleared at once, not after the pause; a search still running is dropped.
        core::start(runSearch(text), QStringLiteral("add members clear"));
    } else {
        QPointer<AddMembersSheet> self(this);
        debounce_ = core::clock().singleShot(kDebounceMs, [self, text] {
            if (self) core::start(self->runSearch(text), QStringLiteral("add members search"));
        });
    }
    Q_EMIT changed();
}

QCoro::Task<> AddMembersSheet::runSearch(QString query) {
    const QString text = query.trimmed();
    const int mine = ++sequence_;
    if (text.isEmpty()) {
        results_.clear();
        note_.clear();
        searching_ = false;
        Q_EMIT changed();
        co_return;
    }
    searching_ = true;
    note_.clear();
    Q_EMIT changed();
    const auto guard = scope_.guard();
    QList<QJsonObject> found;
    QStringList memberNames;
    try {
        auto finding = search_(text);
        const QList<QJsonObject> rows = co_await std::move(finding);
        for (const QJsonObject& row : rows) {
            const QString id = inviteRowText(row, "id");
            if (memberIds_.contains(id)) {
                if (!inviteRowText(row, "username").isEmpty()) memberNames << inviteRowText(row, "username");
                continue;
            }
            found << QJsonObject{{"id", id},
                                 {"username", inviteRowText(row, "username")},
                                 {"display_name", inviteRowText(row, "display_name")}};
        }
    } catch (...) {
        chat::Logger::warning(QStringLiteral("Add members search failed: ") + core::currentExceptionText());
        if (!guard.alive() || mine != sequence_) co_return;
        searching_ = false;
        Q_EMIT changed();
        co_return;
    }
    if (!guard.alive() || mine != sequence_) co_return;
    results_ = found;
    note_.clear();
    if (found.isEmpty() && memberNames.size() == 1)
        note_ = QStringLiteral("@") + memberNames.first() + QStringLiteral(" is already in this group");
    else if (found.isEmpty() && memberNames.size() > 1)
        note_ = QStringLiteral("Everyone matching this search is already in the group");
    searching_ = false;
    Q_EMIT changed();
}

QVariantList AddMembersSheet::rows() const {
    QVariantList out;
    for (const QJsonObject& row : results_) {
        const QString id = inviteRowText(row, "id");
        const QString username = inviteRowText(row, "username");
        const QString displayName = inviteRowText(row, "display_name");
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(id);
        out << QVariantMap{
            {"id", id},
            {"username", username},
            {"title", chat::user_display_name::resolveRenderableUserLabel(
                          displayName.isEmpty() ? std::nullopt : std::optional<QString>(displayName),
                          username.isEmpty() ? std::nullopt : std::optional<QString>(username))
                          .value_or(QString())},
            {"subtitle", QStringLiteral("@") + username},
            {"selected", selected_.contains(id)},
            {"initial", colorful_avatar::initialFor(username)},
            {"avatarBackground", colours.background},
            {"avatarForeground", colours.foreground}};
    }
    return out;
}

QString AddMembersSheet::sendText() const {
    if (selected_.size() == 1) return QStringLiteral("Send invite");
    return QStringLiteral("Send ") + QString::number(selected_.size()) + QStringLiteral(" invites");
}

void AddMembersSheet::toggle(int index) {
    if (index < 0 || index >= results_.size()) return;
    const QString id = inviteRowText(results_.at(index), "id");
    if (selected_.removeOne(id)) {
        Q_EMIT changed();
        return;
    }
    if (selected_.size() < freePlaces()) {
        selected_ << id;
        Q_EMIT changed();
        return;
    }
    snacks_.show(QStringLiteral("Only ") + QString::number(freePlaces()) + QStringLiteral(" more slot(s) (group max ") +
                 QString::number(maxMembers_) + QStringLiteral(")."));
}

void AddMembersSheet::send() {
    if (!canSend()) return;
    if (finished_) {
        const Finished done = std::exchange(finished_, Finished());
        done(selected_);
    }
}

}  // namespace velm::app
