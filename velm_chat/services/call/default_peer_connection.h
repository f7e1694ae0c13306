#pragma once

#include "velm_chat/services/call/call_peer_connection.h"

namespace velm::chat { CallPeerConnectionFactory defaultCallPeerConnectionFactory(); }
