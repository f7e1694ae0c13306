#include "velm_rodavuz/providers/hide_note_to_self.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

bool storedHidden() {
    try {
        return platform::Preferences::instance().getBool(QString::fromLatin1(HideNoteToSelfNotifier::kPreferenceKey)).value_or(true);
    } catch (...) {
        return true;
    }
}

}  // namespace

HideNoteToSelfNotifier::HideNoteToSelfNotifier() : StateNotifier(storedHidden()) {}

void HideNoteToSelfNotifier::setHidden(bool hidden) {
    setState(hidden);
    try {
        platform::Preferences::instance().setBool(QString::fromLatin1(kPreferenceKey), hidden);
    } catch (...) {
        Logger::error(QStringLiteral("SETTINGS: could not store whether the notes chat is hidden: ") +
                      core::currentExceptionText());
    }
}

const core::NotifierProvider<HideNoteToSelfNotifier> hideNoteToSelfProvider(
    [](const core::ProviderRef&) { return std::make_shared<HideNoteToSelfNotifier>(); });

}  // namespace velm::app
