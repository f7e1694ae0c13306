/*
 * Supplies the data behind a forward list: reading and ordering the chats, filtering them,
 * searching for people, and building the maps the view shows as rows and chips. RowViews looks up
 * the people behind direct chats and owns the avatar objects that the rows point to; its changed
 * signal tells the owner to build the rows again. LiveChats keeps the last read list and reads it
 * anew when the watch reports a change. PeopleSearch runs one query per text and uses a generation
 * number to drop answers that come too late.
 */
#include "velm_rodavuz/screens/chat/forward_pick_list.h"

#include "core/async.h"
#include "velm_chat/utils/user_display_name.h"
#include "core/provider_scope.h"
#include "core/providers.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/utils/conversation_preview.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <algorithm>

namespace velm::app::forward_pick_list {

namespace {
constexpr double kRowAvatarRadius = 24;
}  // namespace

QString fieldOf(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

// Gives an empty string when neither name can be shown; the row and chip builders turn that into a
// placeholder.
QString personLabel(const QJsonObject& row) {
    return chat::user_display_name::resolveRenderableUserLabel(fieldOf(row, "display_name"), fieldOf(row, "username"))
        .value_or(QString());
}

// The notes case goes first so that neither type nor peer matters for it. A group with a blank
// name becomes "Group Chat", and a direct chat whose peer is missing gets an empty label.
QString conversationLabel(const chat::Chat& chat, const std::optional<chat::User>& peer, bool notes) {
    if (notes) return QStringLiteral("my notes");
    if (chat.type == QLatin1String("group")) {
        const QString name = chat.name.value_or(QString()).trimmed();
        return name.isEmpty() ? QStringLiteral("Group Chat") : name;
    }
    if (!peer) return {};
    return chat::user_display_name::resolveRenderableUserLabel(peer->displayName, peer->username, peer->nickname)
        .value_or(QString());
}

// Unlike personLabel, falls back to the raw username, so the result is empty only if that is empty
// as well.
QString storedName(const QJsonObject& row) {
    const QString username = fieldOf(row, "username");
    return chat::user_display_name::resolveRenderableUserLabel(fieldOf(row, "display_name"), username).value_or(username);
}

// The query must already be lower case, as contains compares case: "ann" finds the label "Anna"
// only because the label is lowered here. Texts from searchTexts are compared as they come and
// replace the label altogether.
bool matches(const ForwardSheetServices& services, const chat::Chat& chat, const QString& label, const QString& query,
             bool notesRow) {
    if (query.isEmpty()) return true;
    const std::optional<QString> own = services.currentUserId ? services.currentUserId() : std::nullopt;
    QStringList texts;
    // The notes chat is the one whose id equals the user's own id; its row is found by two fixed
    // phrases instead of its stored texts.
    if (notesRow && own && chat.id == *own) texts = {QStringLiteral("my notes"), QStringLiteral("note to self")};
    else if (services.searchTexts) texts = services.searchTexts(chat);
    else texts = {label.toLower()};
    return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(query); });
}

// Builds a row in one of three states. "loading" returns early without avatar, initial or colours,
// so a reader must check the state before using those keys. "unknown" stands for a person whose
// lookup failed, and "ready" covers the rest, including notes, whose avatar stays null.
QVariantMap conversationRow(RowViews& views, const chat::Chat& chat, const QString& label, bool selected, bool notes) {
    const bool group = chat.type == QLatin1String("group");
    QVariantMap row{{"id", chat.id},
                    {"title", label},
                    {"subtitle", conversation_preview::previewForConversationList(chat.lastMessageText, QString())},
                    {"selected", selected},
                    {"isGroup", group},
                    {"isNoteToSelf", notes},
                    {"state", QStringLiteral("ready")}};
    QString title = label;
    QObject* avatar = nullptr;
    // Kept apart from group because an unreadable person also gets the group look, while isGroup
    // in the row stays false.
    bool groupStyle = group;
    if (!group && !notes && chat.participantId) {
        const ObservedUser peer = views.peer(*chat.participantId);
        if (peer.state == ObservedUser::State::loading) {
            row.insert(QStringLiteral("state"), QStringLiteral("loading"));
            row.insert(QStringLiteral("title"), QStringLiteral("Loading..."));
            return row;
        }
        if (peer.state == ObservedUser::State::error) {
            title = QStringLiteral("Unknown User");
            groupStyle = true;
            row.insert(QStringLiteral("state"), QStringLiteral("unknown"));
            row.insert(QStringLiteral("title"), title);
        } else {
            avatar = views.userAvatar(*chat.participantId, peer.user ? peer.user->username : QString());
        }
    }
    // Only a real group passes its picture; an unknown person's chat gets a group avatar without
    // one, titled "Unknown User".
    if (groupStyle) avatar = views.groupAvatar(chat.id, title, group ? chat.avatarUrl : std::nullopt);
    // A person's colours come from the user id, the same key personRow uses, so someone looks
    // alike as a chat and as a search result. Groups, notes and unknown people use the chat id, as
    // does a direct chat without a participant.
    const AvatarColorScheme& colours = colorful_avatar::schemeFor(groupStyle || notes ? chat.id : chat.participantId.value_or(chat.id));
    row.insert(QStringLiteral("avatar"), QVariant::fromValue<QObject*>(avatar));
    row.insert(QStringLiteral("initial"), colorful_avatar::initialFor(title));
    row.insert(QStringLiteral("background"), colours.background);
    row.insert(QStringLiteral("foreground"), colours.foreground);
    return row;
}

QVariantMap pickListRow(RowViews& views, const chat::Chat& chat, const QString& label, bool selected, bool notes) {
    QVariantMap row = conversationRow(views, chat, label, selected, notes);
    row.insert(QStringLiteral("placeholder"), false);
    const bool person = !notes && chat.type != QLatin1String("group") && chat.participantId;
    // Loading and unknown rows keep the title conversationRow gave them; only a ready person is
    // renamed below.
    if (!person || row.value(QStringLiteral("state")) != QLatin1String("ready")) return row;
    // Takes the name from the observed person instead of the label read with the chats, so a
    // rename shows as soon as the person changes. When there is no name the title is emptied and
    // the placeholder set, but the earlier initial stays.
    const QString name = conversationLabel(chat, views.peer(*chat.participantId).user, false);
    row.insert(QStringLiteral("title"), name);
    row.insert(QStringLiteral("placeholder"), name.isEmpty());
    if (!name.isEmpty()) row.insert(QStringLiteral("initial"), colorful_avatar::initialFor(name));
    return row;
}

// One subscription per user id, held until the RowViews is destroyed; nothing here removes entries
// when a chat leaves the list.
struct RowViews::Peers {
    std::map<QString, core::Subscription<core::FutureElement<std::optional<chat::User>>>> watched;
};

RowViews::RowViews(const ForwardSheetServices& services, QObject* parent)
    : QObject(parent), services_(services), peers_(std::make_unique<Peers>()) {}

// Must stand after Peers is defined, since deleting peers_ needs the complete type.
RowViews::~RowViews() = default;

// Tries three sources in order: the supplied lookup, a single database read when there is no
// provider scope, and otherwise a watched provider. Only the last makes this object emit changed.
ObservedUser RowViews::peer(const QString& userId) {
    if (services_.peer) return services_.peer(userId);
    if (!services_.scope) {
        try {
            return ObservedUser::of(chat::DatabaseService::instance().getUserById(userId));
        } catch (...) {
            return ObservedUser::failed();
        }
    }
    auto it = peers_->watched.find(userId);
    // Rows are rebuilt often and ask again each time, so a user is subscribed on the first request
    // and the same subscription answers later ones.
    if (it == peers_->watched.end()) {
        it = peers_->watched.emplace(userId, services_.scope->listen(chat::userProvider(userId))).first;
        it->second.onChange([this]() { Q_EMIT changed(); });
    }
    const auto v = it->second.value();
    // The value may be taken only after loading and error are ruled out.
    if (v.isLoading()) return ObservedUser::loading();
    if (v.hasError()) return ObservedUser::failed();
    return ObservedUser::of(v.value());
}

// Creates the state once per user and configures it again on each call. The row holds a bare
// pointer that this object owns, so rebuilt rows share one avatar and must not be used after the
// RowViews is gone.
UserAvatarState* RowViews::userAvatar(const QString& userId, const QString& username) {
    std::unique_ptr<UserAvatarState>& avatar = users_[userId];
    if (!avatar) avatar = std::make_unique<UserAvatarState>();
    avatar->configure(userId, username, kRowAvatarRadius, std::nullopt);
    return avatar.get();
}

GroupAvatarState* RowViews::groupAvatar(const QString& chatId, const QString& name, const std::optional<QString>& avatarUrl) {
    std::unique_ptr<GroupAvatarState>& avatar = groups_[chatId];
    if (!avatar) avatar = std::make_unique<GroupAvatarState>();
    avatar->configure(chatId, name, avatarUrl, kRowAvatarRadius);
    return avatar.get();
}

QVariantMap personRow(RowViews& views, const QJsonObject& person, int index) {
    const QString id = fieldOf(person, "id");
    const QString name = personLabel(person);
    const AvatarColorScheme& colours = colorful_avatar::schemeFor(id);
    // The index is the person's position in the search results, which is what
    // ForwardContactPicker::pickPerson expects back.
    return QVariantMap{{"index", index},
                       {"name", name},
                       {"placeholder", name.isEmpty()},
                       {"username", fieldOf(person, "username")},
                       {"state", QStringLiteral("ready")},
                       {"isGroup", false},
                       {"isNoteToSelf", false},
                       {"avatar", QVariant::fromValue<QObject*>(views.userAvatar(id, fieldOf(person, "username")))},
                       {"initial", colorful_avatar::initialFor(name)},
                       {"background", colours.background},
                       {"foreground", colours.foreground}};
}

QVariantList peopleRows(RowViews& views, const PeopleSearch& search, const QString& query) {
    QVariantList out;
    // A new search leaves the previous results in place until it answers, so nothing is listed
    // meanwhile; otherwise people found for the old text would show.
    if (query.isEmpty() || search.searching()) return out;
    for (int i = 0; i < search.results().size(); ++i) out << personRow(views, search.results()[i], i);
    return out;
}

// Chats come first, in list order and not in the order they were selected, then the picked people
// in the order of picking. A selected id that is not among the chats gets no chip.
QVariantList chipRows(RowViews& views, const std::vector<std::pair<chat::Chat, QString>>& chats,
                      const QStringList& selected, const QList<QJsonObject>& picked,
                      const std::optional<QString>& notesId) {
    QVariantList out;
    for (const auto& [chat, label] : chats) {
        if (!selected.contains(chat.id)) continue;
        QVariantMap chip{{"key", chat.id}, {"person", false}, {"notes", false}, {"placeholder", false}};
        // Checked before the type, so the notes chat is labelled as notes whatever its type; it
        // gets no avatar key.
        if (notesId && chat.id == *notesId) {
            chip.insert(QStringLiteral("label"), QStringLiteral("my notes"));
            chip.insert(QStringLiteral("notes"), true);
        } else if (chat.type == QLatin1String("group")) {
            const QString name = chat.name.value_or(QString()).trimmed();
            const QString shown = name.isEmpty() ? QStringLiteral("Group") : name;
            chip.insert(QStringLiteral("label"), shown);
            chip.insert(QStringLiteral("avatar"),
                        QVariant::fromValue<QObject*>(views.groupAvatar(chat.id, shown, chat.avatarUrl)));
        } else {
            // A chat's chip names its person without the nickname, a bar until the name is read.
            const ObservedUser peer =
                chat.participantId ? views.peer(*chat.participantId) : ObservedUser::of(std::nullopt);
            const QString name =
                peer.user ? chat::user_display_name::resolveRenderableUserLabel(peer.user->displayName,
                                                                               peer.user->username)
                                .value_or(QString())
                          : QString();
            chip.insert(QStringLiteral("label"), name);
            chip.insert(QStringLiteral("placeholder"), name.isEmpty());
        }
        out << chip;
    }
    for (const QJsonObject& p : picked) {
        const QString name = personLabel(p);
        out << QVariantMap{{"key", fieldOf(p, "id")}, {"label", name},   {"person", true},
                           {"notes", false},          {"placeholder", name.isEmpty()}};
    }
    return out;
}

// A failed read is reported in error with an empty list instead of being thrown on.
PickableChats readChats(const ForwardSheetServices& services, bool notesFirst) {
    PickableChats out;
    try {
        out.chats = services.conversations();
    } catch (...) {
        out.error = core::currentExceptionText();
        return out;
    }
    // Newest message first; a chat without one counts as 1970 and sorts last.
    std::stable_sort(out.chats.begin(), out.chats.end(), [](const auto& a, const auto& b) {
        const qint64 at = a.first.lastMessageAt ? a.first.lastMessageAt->microsecondsSinceEpoch() : 0;
        const qint64 bt = b.first.lastMessageAt ? b.first.lastMessageAt->microsecondsSinceEpoch() : 0;
        // Equal times compare as false both ways, so the stable sort leaves such chats in the
        // order the service gave.
        return at > bt;
    });
    const std::optional<QString> own = notesFirst && services.currentUserId ? services.currentUserId() : std::nullopt;
    if (own) {
        auto notes = std::find_if(out.chats.begin(), out.chats.end(), [&](const auto& c) { return c.first.id == *own; });
        // Moves the notes to the front and keeps the order of the rest: A, B, notes, C becomes
        // notes, A, B, C.
        if (notes != out.chats.end()) std::rotate(out.chats.begin(), notes, notes + 1);
    }
    return out;
}

// Reads at once, so the list is filled on return even if the services offer no watch. A watch from
// an earlier opening is dropped before the new one is made.
void LiveChats::open(std::function<void()> changed) {
    read();
    watch_.reset();
    if (services_.watchConversations)
        watch_ = services_.watchConversations([this, changed = std::move(changed)] {
            // Must run before changed(), whose receiver looks at the new list.
            read();
            changed();
        });
}

void LiveChats::read() { read_ = readChats(services_, notesFirst_); }

QString LiveChats::errorText() const {
    return read_.error ? QStringLiteral("Error loading conversations: ") + *read_.error : QString();
}

// Keeps the order of selection: a, b, c against the chats c, a leaves a, c.
QStringList keptSelection(const QStringList& selected, const std::vector<std::pair<chat::Chat, QString>>& chats) {
    QStringList kept;
    for (const QString& id : selected)
        if (std::any_of(chats.begin(), chats.end(), [&](const auto& c) { return c.first.id == id; })) kept << id;
    return kept;
}

bool hasPerson(const QList<QJsonObject>& people, const QString& userId) {
    return std::any_of(people.begin(), people.end(), [&](const QJsonObject& p) { return fieldOf(p, "id") == userId; });
}

// People are told apart by id alone; returns false and leaves the list untouched if the id is
// already there.
bool addPerson(QList<QJsonObject>& people, const QJsonObject& person) {
    if (hasPerson(people, fieldOf(person, "id"))) return false;
    people << person;
    return true;
}

void removePerson(QList<QJsonObject>& people, const QString& userId) {
    people.erase(std::remove_if(people.begin(), people.end(), [&](const QJsonObject& p) { return fieldOf(p, "id") == userId; }),
                 people.end());
}

// Takes copies because the coroutine can outlive the object that started it. People are handled
// one after another, so the ids follow their order; the first failure is thrown to the awaiting
// caller, who then gets no ids at all.
QCoro::Task<QStringList> chatsOfPeople(ForwardSheetServices services, QList<QJsonObject> people) {
    QStringList chats;
    for (const QJsonObject& person : people) {
        auto making = services.directChatWith(person);
        chats << co_await std::move(making);
    }
    co_return chats;
}

PeopleSearch::PeopleSearch(const ForwardSheetServices& services, QObject* parent) : QObject(parent), services_(services) {}

void PeopleSearch::clear() {
    // Makes a search still under way stale, so its answer cannot fill the list just emptied.
    ++generation_;
    results_.clear();
    searching_ = false;
    Q_EMIT changed();
}

void PeopleSearch::setText(const QString& typed) {
    // A text of one character or none starts no search, and it also removes the results of a
    // longer text typed before.
    if (typed.size() < 2) {
        clear();
        return;
    }
    ++generation_;
    searching_ = true;
    Q_EMIT changed();
    core::start(run(QPointer<PeopleSearch>(this), typed, generation_), QStringLiteral("forward people search"));
}

// Static and given a QPointer, so it can notice after the wait that its object has gone.
QCoro::Task<> PeopleSearch::run(QPointer<PeopleSearch> self, QString typed, int generation) {
    QList<QJsonObject> rows;
    try {
        auto finding = self->services_.findPeople(typed);
        rows = co_await std::move(finding);
    } catch (...) {
        // A failed search ends like one that found nobody; the error is not passed on.
        rows.clear();
    }
    // An older search that answers late would show the rows of a text no longer typed.
    if (!self || generation != self->generation_) co_return;
    self->results_ = rows;
    self->searching_ = false;
    Q_EMIT self->changed();
    QStringList ids;
    for (const QJsonObject& person : rows)
        if (const QString id = fieldOf(person, "id"); !id.isEmpty()) ids << id;
    // Asks self again because a receiver of changed() may have deleted the search. The ids were
    // gathered from the local rows, which stay valid in that case.
    if (self && self->services_.syncAvatars) self->services_.syncAvatars(ids);
}

}  // namespace velm::app::forward_pick_list
