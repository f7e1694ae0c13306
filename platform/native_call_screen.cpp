/*
 * Chooses the call screen for the current thread: the installed one, or a thread-local fallback
 * that refuses commands by throwing.
 */
#include "platform/native_call_screen.h"

namespace velm::platform {

namespace {

constexpr const char* kNone = "no native call screen on this desktop";

// setAnswered is not overridden, so it keeps the base class's empty body and does nothing here
// instead of throwing.
class NoNativeCallScreen final : public NativeCallScreen {
public:
    void showIncoming(const QVariantMap&) override { throw NativeCallScreenError(kNone); }
    void startOutgoing(const QVariantMap&) override { throw NativeCallScreenError(kNone); }
    void showMissed(const QVariantMap&) override { throw NativeCallScreenError(kNone); }
    void setConnected(const QString&) override { throw NativeCallScreenError(kNone); }
    void endCall(const QString&) override { throw NativeCallScreenError(kNone); }
    QVariant activeCalls() override { throw NativeCallScreenError(kNone); }
};

thread_local NativeCallScreen* installedScreen = nullptr;

}  // namespace

NativeCallScreen& NativeCallScreen::instance() {
    thread_local NoNativeCallScreen none;
    return installedScreen ? *installedScreen : none;
}

// Only the pointer is kept, so the caller must install null before destroying the screen.
void NativeCallScreen::install(NativeCallScreen* screen) { installedScreen = screen; }

}  // namespace velm::platform
