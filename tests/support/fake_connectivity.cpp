#include "tests/support/fake_connectivity.h"

#include <stdexcept>

namespace velm::test {

FakeConnectivity::FakeConnectivity(QStringList kinds) : kinds_(std::move(kinds)) { install(this); }

FakeConnectivity::~FakeConnectivity() { install(nullptr); }

QStringList FakeConnectivity::current() const {
    if (failing_) throw std::runtime_error("connectivity service failed");
    return kinds_;
}

void FakeConnectivity::deliver(const QStringList& kinds) {
    kinds_ = kinds;
    Q_EMIT changed(kinds);
}

}  // namespace velm::test
