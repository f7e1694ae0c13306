#include "velm_rodavuz/utils/numeric_date.h"

#include <QDate>

namespace velm::app {

QString numericDate(const QDate& day) {
    return QStringLiteral("%1/%2/%3").arg(day.day()).arg(day.month()).arg(day.year());
}

}  // namespace velm::app
