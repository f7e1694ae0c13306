#pragma once

#include <QString>
#include <QUuid>

namespace velm::test {

// A fresh row id in the form the client writes its rows' ids.
inline QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace velm::test
