#include "velm_rodavuz/theme/outgoing_bubble_presets.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_rodavuz/providers/account_preferences.h"
#include "velm_rodavuz/utils/logger.h"

#include <array>

namespace velm::app {

namespace {

struct Preset {
    const char* name;
    const char* label;
    QRgb light;
    QRgb dark;
    QRgb seenDot;
};

constexpr QRgb kGreenDot = 0xFF4AB54B;
constexpr QRgb kBlueDot = 0xFF7DD3FC;

// "default" first: its colours are the theme's, so only its label and dot are read.
constexpr std::array<Preset, 7> kPresets{{
    {"default", "App default", 0, 0, kGreenDot},
    {"teal", "Teal", 0xFF0F766E, 0xFF14B8A6, kBlueDot},
    {"indigo", "Indigo", 0xFF4F46E5, 0xFF6366F1, kGreenDot},
    {"forest", "Forest", 0xFF15803D, 0xFF22C55E, kBlueDot},
    {"slate", "Slate", 0xFF475569, 0xFF64748B, kGreenDot},
    {"ocean", "Ocean", 0xFF0369A1, 0xFF0284C7, kGreenDot},
    {"plum", "Plum", 0xFF7C3AED, 0xFF8B5CF6, kGreenDot},
}};

const Preset* find(const QString& name) {
    for (const Preset& p : kPresets)
        if (name == QLatin1String(p.name)) return &p;
    return nullptr;
}

const Preset* findColour(const std::optional<QString>& name) {
    if (!name) return nullptr;
    const Preset* p = find(*name);
    return p == &kPresets[0] ? nullptr : p;
}

std::optional<QString> signedInKey() {
    return AccountPreferences::signedInKey(QString::fromLatin1(OutgoingBubblePresets::kPreferenceKey));
}

std::optional<QString> storedPreset() {
    try {
        const std::optional<QString> key = signedInKey();
        if (!key) return std::nullopt;
        return OutgoingBubblePresets::normalizeStored(platform::Preferences::instance().getString(*key));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

namespace OutgoingBubblePresets {

const QStringList& names() {
    static const QStringList all = [] {
        QStringList out;
        for (const Preset& p : kPresets) out << QString::fromLatin1(p.name);
        return out;
    }();
    return all;
}

QString labelFor(const QString& name) {
    const Preset* p = find(name);
    return QString::fromLatin1(p ? p->label : kPresets[0].label);
}

std::optional<QString> normalizeStored(const std::optional<QString>& name) {
    if (!findColour(name)) return std::nullopt;
    return name;
}

std::optional<OutgoingBubblePair> pair(const std::optional<QString>& name, bool dark) {
    const Preset* p = findColour(name);
    if (!p) return std::nullopt;
    return OutgoingBubblePair{QColor::fromRgba(dark ? p->dark : p->light), QColor::fromRgba(0xFFFFFFFF)};
}

QColor seenDotColor(const std::optional<QString>& name) {
    const Preset* p = findColour(name);
    return QColor::fromRgba(p ? p->seenDot : kGreenDot);
}

}  // namespace OutgoingBubblePresets

OutgoingBubblePresetNotifier::OutgoingBubblePresetNotifier() : StateNotifier(storedPreset()) {
    AccountPreferences::onAccountChanged(this, [this] { setState(storedPreset()); });
}

void OutgoingBubblePresetNotifier::setPreset(std::optional<QString> name) {
    const std::optional<QString> next = OutgoingBubblePresets::normalizeStored(name);
    setState(next);
    try {
        const std::optional<QString> key = signedInKey();
        if (!key) return;
        if (next) {
            platform::Preferences::instance().setString(*key, *next);
        } else {
            platform::Preferences::instance().remove(*key);
        }
    } catch (...) {
        Logger::error(QStringLiteral("SETTINGS: could not store the sent message color: ") + core::currentExceptionText());
    }
}

const core::NotifierProvider<OutgoingBubblePresetNotifier> outgoingBubblePresetNotifierProvider(
    [](const core::ProviderRef&) { return std::make_shared<OutgoingBubblePresetNotifier>(); });

}  // namespace velm::app
