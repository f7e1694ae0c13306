// Precompiled for the chat library: the Qt headers nearly every unit includes, and the
// project's own that most batches do (the clock, coroutines, the log, the row records).
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/ordered_json.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/table_info.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/database/typed_row.h"
#include "velm_chat/utils/logger.h"
