#pragma once

#include "platform/connectivity.h"

namespace velm::test {

// A connectivity service the test drives; installed for its lifetime.
class FakeConnectivity final : public platform::Connectivity {
    Q_OBJECT
public:
    explicit FakeConnectivity(QStringList kinds = {});
    ~FakeConnectivity() override;

    QStringList current() const override;
    // Sets the list and delivers it to the feed, as the platform does on every change.
    void deliver(const QStringList& kinds);
    void setFailing(bool failing) { failing_ = failing; }

private:
    QStringList kinds_;
    bool failing_ = false;
};

}  // namespace velm::test
