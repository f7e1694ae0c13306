#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;

// How links with tracking parameters are handled: asked each time, kept or stripped.
enum class LinkTrackerPreference { ask, keep, strip };

// "ask" and "keep" in any letter case; anything else, none included, is strip.
LinkTrackerPreference linkTrackerPreferenceFromString(const std::optional<QString>& text);
QString linkTrackerPreferenceName(LinkTrackerPreference preference);

// The sending side's choice ("link_tracker_sender_preference") and the opening side's
// ("link_tracker_recipient_preference"); a failed read counts as strip.
namespace LinkTrackerPreferences {
QCoro::Task<LinkTrackerPreference> getSenderPreference();
QCoro::Task<LinkTrackerPreference> getRecipientPreference();
QCoro::Task<> setSenderPreference(LinkTrackerPreference preference);
QCoro::Task<> setRecipientPreference(LinkTrackerPreference preference);
}  // namespace LinkTrackerPreferences

// "Link contains trackers": "strip", "keep", "always_strip", "always_keep", or none when
// dismissed or cancelled. The buttons name sending or opening.
QCoro::Task<std::optional<QString>> showLinkTrackerDialog(DialogService* dialogs, bool sending);

// "Cleaned for privacy": why a link in a bubble carries no trackers; opened, not awaited.
void showCleanedForPrivacyInfoDialog(DialogService* dialogs);

// The rule for an outgoing text: under strip its tracked links are cleaned, under keep it
// stays, under ask the first tracked link's dialog decides for the whole text. None when
// the user dismissed the dialog: the text is not to be sent.
QCoro::Task<std::optional<QString>> applySenderTrackerRule(QString text, DialogService* dialogs);

}  // namespace velm::app
