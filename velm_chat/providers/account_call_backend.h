#pragma once

#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_peer_connection.h"
#include "velm_chat/services/call/call_service.h"

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

// The call engine's backend over the thread's backend client: place_call, the calls row,
// the block cache, the own profile for invites and the local call records (CallRecords).
CallBackend accountCallBackend(supabase::SupabaseClient& client);

// A fresh engine for the signed-in account, with its signalling over the backend client
// and the relay list of turn_credentials.
CallServiceHolder::Parts makeAccountCallService(supabase::SupabaseClient& client, CallPeerConnectionFactory peers);

}  // namespace velm::chat
