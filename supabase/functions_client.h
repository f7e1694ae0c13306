#pragma once

#include "supabase/backend_endpoint.h"

#include <QJsonValue>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {

struct FunctionResponse {
    int status = 0;
    QJsonValue data;   // the body as JSON, or as text when it is none
    QByteArray body;
};

// Serverless functions (/functions/v1/<name>). Any HTTP answer is returned for the caller
// to judge; only the transport throws.
class FunctionsClient {
public:
    explicit FunctionsClient(BackendEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    QCoro::Task<FunctionResponse> invoke(QString name, QJsonValue body, std::optional<qint64> timeoutMs = {}) const;

private:
    BackendEndpoint endpoint_;
};

}  // namespace velm::supabase
