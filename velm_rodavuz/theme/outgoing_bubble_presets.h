#pragma once

#include "core/providers.h"
#include "core/state_notifier.h"

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::app {

// The fill of a sent bubble and the colour of text and icons on it.
struct OutgoingBubblePair {
    QColor background;
    QColor foreground;
    bool operator==(const OutgoingBubblePair&) const = default;
};

// The fixed colours a user may give their sent bubbles. "default" stands for the theme's
// own colours and is never stored.
namespace OutgoingBubblePresets {
inline constexpr const char* kPreferenceKey = "outgoing_bubble_preset";
// "default", "teal", "indigo", "forest", "slate", "ocean", "plum".
const QStringList& names();
// The label of a catalogue name; "App default" for anything else.
QString labelFor(const QString& name);
// One of the six colour names as it stands; none for anything else (case matters).
std::optional<QString> normalizeStored(const std::optional<QString>& name);
// None for the theme's colours (none, "", "default" or an unknown name).
std::optional<OutgoingBubblePair> pair(const std::optional<QString>& name, bool dark);
QColor seenDotColor(const std::optional<QString>& name);
}  // namespace OutgoingBubblePresets

// The signed-in account's chosen preset, stored under "outgoing_bubble_preset_" + its id; none
// means the theme's colours (and is all there is while nobody is signed in).
class OutgoingBubblePresetNotifier final : public core::StateNotifier<std::optional<QString>> {
public:
    // Reads the stored choice once.
    OutgoingBubblePresetNotifier();
    // The state changes at once (watchers redraw), then the choice is stored or removed; a
    // failed write is logged and the colour stays for this run.
    void setPreset(std::optional<QString> name);
};

extern const core::NotifierProvider<OutgoingBubblePresetNotifier> outgoingBubblePresetNotifierProvider;

}  // namespace velm::app
