#include "velm_rodavuz/providers/hide_note_to_self.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_rodavuz/providers/account_preferences.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

std::optional<QString> signedInKey() {
    return AccountPreferences::signedInKey(QString::fromLatin1(HideNoteToSelfNotifier::kPreferenceKey));
}

bool storedHidden() {
    try {
        const std::optional<QString> key = signedInKey();
        return key ? platform::Preferences::instance().getBool(*key).value_or(true) : true;
    } catch (...) {
        return true;
    }
}

}  // namespace

HideNoteToSelfNotifier::HideNoteToSelfNotifier() : StateNotifier(storedHidden()) {
    AccountPreferences::onAccountChanged(this, [this] { setState(storedHidden()); });
}

void HideNoteToSelfNotifier::setHidden(bool hidden) {
    setState(hidden);
    try {
        const std::optional<QString> key = signedInKey();
        if (key) platform::Preferences::instance().setBool(*key, hidden);
    } catch (...) {
        Logger::error(QStringLiteral("SETTINGS: could not store whether the notes chat is hidden: ") +
                      core::currentExceptionText());
    }
}

const core::NotifierProvider<HideNoteToSelfNotifier> hideNoteToSelfProvider(
    [](const core::ProviderRef&) { return std::make_shared<HideNoteToSelfNotifier>(); });

}  // namespace velm::app
