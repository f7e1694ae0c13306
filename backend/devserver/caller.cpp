/*
 * Works out a request's role and claims from its signed tokens. The API key must be valid even
 * when a bearer token follows, and the bearer token's claims then replace the key's. Failures are
 * reported in the result, not thrown.
 */
#include "backend/devserver/caller.h"

#include "backend/devserver/http_exchange.h"
#include "backend/devserver/jwt.h"
#include "core/clock.h"

namespace velm::devserver {

bool isApiRole(const QString& role) {
    return role == "anon" || role == "authenticated" || role == "service_role";
}

Caller identifyCaller(const HttpCall& call, const QByteArray& secret) {
    Caller caller;
    const qint64 now = core::clock().nowMs() / 1000;
    const QByteArray apiKey = call.header("apikey");
    if (apiKey.isEmpty()) {
        caller.failure = Caller::Failure::NoApiKey;
        return caller;
    }
    auto key = verifyJwt(apiKey, secret, now);
    if (key.status != JwtCheck::Status::Valid) {
        caller.failure = Caller::Failure::BadApiKey;
        return caller;
    }
    // These stand unless a valid bearer token replaces them below.
    caller.claims = key.claims;
    const QByteArray authorization = call.header("authorization");
    if (authorization.startsWith("Bearer ") || authorization.startsWith("bearer ")) {
        caller.bearer = true;
        auto token = verifyJwt(authorization.mid(7).trimmed(), secret, now);
        if (token.status != JwtCheck::Status::Valid) {
            caller.failure = token.status == JwtCheck::Status::Expired ? Caller::Failure::ExpiredToken
                                                                      : Caller::Failure::BadToken;
            return caller;
        }
        caller.claims = token.claims;
    } else if (!authorization.isEmpty()) {
        // Another scheme is refused; falling back to the key would run the request under a role
        // the client did not mean.
        caller.failure = Caller::Failure::BadToken;
        return caller;
    }
    caller.role = caller.claims.value("role").toString();
    // Role and claims stay filled in on this failure, so callers must test failure before using
    // them.
    if (!isApiRole(caller.role)) caller.failure = Caller::Failure::BadRole;
    return caller;
}

}  // namespace velm::devserver
