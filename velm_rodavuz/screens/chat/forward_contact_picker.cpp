/*
 * Holds the state of one opening of the picker at a time: selected chat ids, picked people and the
 * query. The rows, chips and texts are computed from that state on reading, so a change reaches
 * the view by emitting changed, which the search and the row views also trigger through the
 * constructor's connections. Forwarding first turns the picked people into chats, then closes the
 * picker and hands the ids to the callback given to show. The counter opening_ ties that
 * asynchronous work to the opening that began it.
 */
#include "velm_rodavuz/screens/chat/forward_contact_picker.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/forward_pick_list.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <algorithm>

namespace velm::app {

namespace pick = forward_pick_list;

ForwardContactPicker::ForwardContactPicker(const ForwardSheetServices& services, SnackBarHost& snacks, QObject* parent)
    : QObject(parent),
      services_(services),
      snacks_(snacks),
      search_(new pick::PeopleSearch(services_, this)),
      views_(new pick::RowViews(services_, this)),
      chats_(std::make_unique<pick::LiveChats>(services_, false)) {
    connect(search_, &pick::PeopleSearch::changed, this, &ForwardContactPicker::changed);
    connect(views_, &pick::RowViews::changed, this, &ForwardContactPicker::changed);
}

// Defined here because the header only forward-declares LiveChats, and the unique_ptr needs the
// complete type to delete it.
ForwardContactPicker::~ForwardContactPicker() = default;

void ForwardContactPicker::show(QStringList selected, OnDone onDone) {
    ++opening_;
    onDone_ = std::move(onDone);
    // The list follows the stored chats while open: one deleted meanwhile leaves it.
    chats_->open([this] {
        // LiveChats has read the list again before it calls this, so the selection is checked
        // against the new chats.
        selected_ = pick::keptSelection(selected_, chats_->chats());
        Q_EMIT changed();
    });
    selected_.clear();
    // Keeps the caller's order and drops repeats, since selectedCount counts entries: "a", "b",
    // "a" gives two.
    for (const QString& id : selected)
        if (!selected_.contains(id)) selected_ << id;
    picked_.clear();
    query_.clear();
    forwarding_ = false;
    open_ = true;
    // Comes last because it emits changed, which is passed on as this picker's own signal; the
    // view then reads the finished state.
    search_->clear();
}

QString ForwardContactPicker::listError() const { return chats_->errorText(); }

void ForwardContactPicker::back() {
    if (!open_) return;
    // A forward still waiting for its chats sees the new number and ends without answering.
    ++opening_;
    open_ = false;
    chats_->close();
    onDone_ = nullptr;
    Q_EMIT changed();
}

QVariantList ForwardContactPicker::conversationRows() const {
    QVariantList out;
    for (const auto& [chat, label] : chats_->chats())
        if (pick::matches(services_, chat, label, query_, false))
            out << pick::pickListRow(*views_, chat, label, selected_.contains(chat.id), false);
    return out;
}

QVariantList ForwardContactPicker::peopleRows() const { return pick::peopleRows(*views_, *search_, query_); }

QVariantList ForwardContactPicker::chipRows() const {
    // Without a notes id no chip is marked as notes, matching the false passed for the
    // conversation rows.
    return pick::chipRows(*views_, chats_->chats(), selected_, picked_, std::nullopt);
}

QString ForwardContactPicker::header() const {
    if (query_.isEmpty()) return QStringLiteral("Recent");
    return chats_->chats().empty() ? QString() : QStringLiteral("Conversations");
}

bool ForwardContactPicker::searching() const { return !query_.isEmpty() && search_->searching(); }

bool ForwardContactPicker::noPeople() const {
    // The limit of two matches PeopleSearch::setText, which asks nothing for shorter text, so one
    // letter must not claim that nobody was found.
    return query_.size() >= 2 && !search_->searching() && search_->results().isEmpty();
}

bool ForwardContactPicker::noResults() const {
    return !query_.isEmpty() && !search_->searching() && search_->results().isEmpty() && chats_->chats().empty();
}

void ForwardContactPicker::setQuery(const QString& typed) {
    // Set before the search starts, because setText emits changed and the rows are then filtered
    // by query_. The filter needs lower case, while the people search gets the text as typed.
    query_ = typed.toLower();
    search_->setText(typed);
}

void ForwardContactPicker::toggleConversation(const QString& chatId) {
    if (selected_.contains(chatId)) selected_.removeAll(chatId);
    else selected_ << chatId;
    Q_EMIT changed();
}

void ForwardContactPicker::pickPerson(int resultIndex) {
    const QList<QJsonObject>& results = search_->results();
    // The index comes from a row built earlier; the results may have shrunk since, so one out of
    // range is ignored.
    if (resultIndex < 0 || resultIndex >= results.size()) return;
    const QJsonObject person = results[resultIndex];
    if (pick::hasPerson(picked_, pick::fieldOf(person, "id"))) return;
    try {
        // The person is stored before being picked, so a failure here leaves the picks as they
        // were.
        if (services_.storePerson) services_.storePerson(person);
    } catch (...) {
        snacks_.show(QStringLiteral("Error: ") + core::currentExceptionText(), SnackBarHost::kDefaultDurationMs, SnackTone::Error);
        return;
    }
    pick::addPerson(picked_, person);
    Q_EMIT changed();
}

void ForwardContactPicker::removePerson(const QString& userId) {
    pick::removePerson(picked_, userId);
    Q_EMIT changed();
}

void ForwardContactPicker::forward() {
    // Ignores a second press while chats are being made. After an error forwarding_ is cleared so
    // the user can retry; after a success the next show clears it.
    if (selectedCount() == 0 || forwarding_) return;
    forwarding_ = true;
    Q_EMIT changed();
    core::start(forwardSteps(QPointer<ForwardContactPicker>(this), opening_), QStringLiteral("forward picker"));
}

QCoro::Task<> ForwardContactPicker::forwardSteps(QPointer<ForwardContactPicker> self, int opening) {
    QStringList targets = self->selected_;
    QString error;
    try {
        auto making = pick::chatsOfPeople(self->services_, self->picked_);
        targets << co_await std::move(making);
    } catch (...) {
        error = core::currentExceptionText();
    }
    // The picker may have been deleted, closed, or closed and opened again during the wait; the
    // last case is why the number is compared, or old targets would go to the new callback.
    if (!self || !self->open_ || opening != self->opening_) co_return;
    if (!error.isEmpty()) {
        self->forwarding_ = false;
        Q_EMIT self->changed();
        self->snacks_.show(QStringLiteral("Error: ") + error, SnackBarHost::kDefaultDurationMs, SnackTone::Error);
        co_return;
    }
    // Taken out before back(), which clears onDone_. The callback runs once the picker is closed,
    // so it may open it again.
    OnDone onDone = std::move(self->onDone_);
    self->back();
    if (onDone) onDone(std::move(targets));
}

}  // namespace velm::app
