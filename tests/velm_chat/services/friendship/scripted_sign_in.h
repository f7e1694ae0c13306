/*
 * Gives the shared backend client a signed-in session without a server. signInScripted points the
 * fake transport at a scripted token reply, drives the client's own password sign-in to its end
 * and then clears the handler. A test therefore sets its own handler after the call, not before,
 * or it is lost.
 */
#pragma once

#include "core/clock.h"
#include "supabase/supabase_client.h"
#include "tests/support/fake_http_transport.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/task_runner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::test {

// A body that is not an array goes through toObject(), so a plain string or number is sent as {}.
inline supabase::HttpResponse jsonAnswer(const QJsonValue& body, int status = 200) {
    const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    return {status, {{"Content-Type", "application/json"}}, bytes};
}

// Signs the installed backend client in as the user, answered by the scripted transport;
// the transport's handler is left empty.
inline void signInScripted(FakeHttpTransport& transport, const QString& id, FakeClock* clock) {
    transport.handler = [id](const supabase::HttpRequest&) {
        // Whole seconds, read when the request arrives: 1,700,000,000,500 ms gives 1,700,003,600.
        // The token and the body carry the same expiry.
        const qint64 exp = core::clock().nowMs() / 1000 + 3600;
        return jsonAnswer(QJsonObject{{"access_token", makeJwt({{"sub", id}, {"exp", exp}, {"role", "authenticated"}})},
                                      {"refresh_token", "r-" + id},
                                      {"token_type", "bearer"},
                                      {"expires_in", 3600},
                                      {"expires_at", exp},
                                      {"user", QJsonObject{{"id", id}, {"role", "authenticated"}}}});
    };
    runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(id + "@velm.local", "pw"), clock);
    transport.handler = {};
}

}  // namespace velm::test
