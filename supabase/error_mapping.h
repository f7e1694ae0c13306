#pragma once

#include "supabase/errors.h"

namespace velm::supabase {

struct HttpResponse;

// Reads the backend's refusal of a REST or remote-procedure request. 401 always carries
// code "401"; 403 the body's SQLSTATE when it has one, else "403"; any answer without a
// body code carries its status number.
PostgrestException postgrestError(const HttpResponse& response);

// The auth service's refusal: {"msg"|"message"|"error_description"|"error", "error_code"|"error"}.
AuthException authError(const HttpResponse& response);

// The storage service's refusal: {"statusCode", "error", "message"}.
StorageException storageError(const HttpResponse& response);

// The text of an answer without a readable JSON message, kept short.
QString bodyText(const HttpResponse& response);

}  // namespace velm::supabase
