#pragma once

#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_peer_connection.h"
#include "velm_chat/services/call/call_service.h"

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

// The call engine's backend over the thread's backend client: place_call, the calls row,
// the block cache and the local call record in the account's chat database.
CallBackend accountCallBackend(supabase::SupabaseClient& client);

// A fresh engine for the signed-in account, with its signalling over the backend client
// and the relay list of turn_credentials.
CallServiceHolder::Parts makeAccountCallService(supabase::SupabaseClient& client, CallPeerConnectionFactory peers);

// The local record of a call that ended, once per call: its content in the call's chat,
// the chat's preview and the server row's recorded stamp. Failures are logged and dropped.
QCoro::Task<> writeLocalCallRecord(supabase::SupabaseClient* client, QString myUserId, Call call, QString status);

// Writes the local record of every finished call of the account that this side has not
// recorded yet (a call that ended while the program was closed, or by the other party's
// hang-up), at most 50 as caller and 50 as callee, and stamps each row as recorded.
// Neither makes the chat row nor changes its preview. Failures are logged and dropped.
QCoro::Task<> backfillTerminalCalls(supabase::SupabaseClient* client, QString myUserId);

}  // namespace velm::chat
