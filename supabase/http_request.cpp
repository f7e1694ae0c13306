/*
 * Looks up and sets headers in a plain list of name and value pairs, ignoring case as HTTP
 * requires.
 */
#include "supabase/http_transport.h"

namespace velm::supabase {

namespace {
QByteArray find(const HttpHeaders& headers, const QByteArray& name) {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    // An absent header and one with an empty value look the same to callers.
    return {};
}
}  // namespace

QByteArray HttpRequest::header(const QByteArray& name) const { return find(headers, name); }

void HttpRequest::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) {
            // Replacing in place lets a request override an inherited header without sending it
            // twice.
            v = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray HttpResponse::header(const QByteArray& name) const { return find(headers, name); }

}  // namespace velm::supabase
