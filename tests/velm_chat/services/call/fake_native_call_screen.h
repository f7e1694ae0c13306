#pragma once

#include "platform/native_call_screen.h"

#include <QStringList>
#include <QVariantList>

namespace velm::test {

// A native call screen that records its commands and lists the calls a test gives it;
// failing makes every command throw as on the desktop.
class FakeNativeCallScreen final : public platform::NativeCallScreen {
public:
    void showIncoming(const QVariantMap& params) override {
        check();
        shown << params;
    }
    void startOutgoing(const QVariantMap& params) override {
        check();
        outgoing << params;
    }
    void showMissed(const QVariantMap& params) override {
        check();
        missed << params;
    }
    void setAnswered(const QString& id) override {
        check();
        answered << id;
    }
    void setConnected(const QString& id) override {
        check();
        connected << id;
    }
    void endCall(const QString& id) override {
        check();
        ended << id;
    }
    QVariant activeCalls() override {
        check();
        return calls;
    }
    void raise(platform::NativeCallScreenEvent event, const QVariant& body) { Q_EMIT rawEvent(event, body); }

    bool failing = false;
    QList<QVariantMap> shown, outgoing, missed;
    QStringList answered, connected, ended;
    QVariantList calls;

private:
    void check() const {
        if (failing) throw platform::NativeCallScreenError("no native call screen on this desktop");
    }
};

}  // namespace velm::test
