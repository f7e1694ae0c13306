// A desktop session manager that speaks just enough XSMP for one client, for the tests of
// how the program takes a session's save and its end.
//
//   xsmp_session_manager WORK_FOLDER
//
// It listens, writes its address to WORK_FOLDER/address (the value for SESSION_MANAGER) and
// what happens to WORK_FOLDER/events, a line each. A client that registers gets the
// checkpoint every new client gets ("SaveYourself" of its local state, no shutdown). Once
// WORK_FOLDER/end exists, the session ends: a global "SaveYourself" with shutdown, the
// client let interact when it asks, then "Die"; or, when WORK_FOLDER/cancel exists too,
// "ShutdownCancelled", as when another program's user cancels the log-out (both files are
// then removed). It exits when the client has gone.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string folder;
// Accepted ICE connections, in the order main polls them. Whoever closes one also removes it here:
// closeConnection on an orderly end, main on a broken one.
std::vector<IceConn> connections;
SmsConn client = nullptr;
// True from the moment the final save is sent; saveYourselfDone uses it to tell that save's answer
// from a checkpoint's.
bool ending = false;
bool clientGone = false;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Opens and closes the file for each line, so a test watching it sees an event as soon as it has
// happened.
void event(const std::string& line) {
    const std::string path = folder + "/events";
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// A client that brings an earlier ID keeps it; otherwise a new one is made. Returning 0 refuses
// the registration. The reply with the ID has to go out before the first SaveYourself.
Status registerClient(SmsConn conn, SmPointer, char* previousId) {
    char* id = previousId ? previousId : SmsGenerateClientID(conn);
    if (!id) return 0;
    SmsRegisterClientReply(conn, id);
    event("registered");
    // The first checkpoint, as session managers give a new client.
    SmsSaveYourself(conn, SmSaveLocal, False, SmInteractStyleNone, False);
    event("asked to save");
    return 1;
}

// With one client there is no queue for the user's attention, so the permission is given at once.
void interactRequest(SmsConn conn, SmPointer, int) {
    event("interaction asked");
    SmsInteract(conn);
}

// Only records the answer; whether the session ends is decided in saveYourselfDone, from the
// cancel file.
void interactDone(SmsConn, SmPointer, Bool cancelShutdown) {
    event(cancelShutdown ? "interaction done, shutdown cancelled" : "interaction done");
}

void saveYourselfRequest(SmsConn conn, SmPointer, int, Bool, int, Bool, Bool) {
    // Another save asked by the client itself: answered as a plain checkpoint.
    SmsSaveYourself(conn, SmSaveLocal, False, SmInteractStyleNone, False);
}

// Phase 2 is meant to wait until other clients have saved; there are none, so it starts at once.
void phase2Request(SmsConn conn, SmPointer) { SmsSaveYourselfPhase2(conn); }

// A checkpoint's answer is just recorded. After the final save the cancel file decides: if it
// exists the client hears that the shutdown is cancelled, otherwise it is told to die and main
// waits for its connection to close.
void saveYourselfDone(SmsConn conn, SmPointer, Bool success) {
    event(std::string(ending ? "saved for the end" : "saved") + (success ? "" : " (failed)"));
    if (!ending) return;
    if (exists(folder + "/cancel")) {
        // Both the flag and the end file have to go: with the flag cleared and the file still
        // there, main would start the ending again on its next turn. Afterwards a test can create
        // the end file anew.
        ending = false;
        std::remove((folder + "/cancel").c_str());
        std::remove((folder + "/end").c_str());
        SmsShutdownCancelled(conn);
        event("shutdown cancelled");
        return;
    }
    SmsDie(conn);
    event("told to die");
}

// Called from within IceProcessMessages when the client says goodbye. That call then reports a
// closed connection and not an I/O error, so main does not close it a second time.
void closeConnection(SmsConn conn, SmPointer, int count, char** reasons) {
    SmFreeReasons(count, reasons);
    event("client closed its connection");
    // Fetched first, because SmsCleanUp frees conn.
    IceConn ice = SmsGetIceConnection(conn);
    SmsCleanUp(conn);
    // Closes at once, without first asking the other side whether it agrees.
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (*it == ice) {
            connections.erase(it);
            break;
        }
    }
    if (conn == client) client = nullptr;
    clientGone = true;
}

// libSM hands over both the properties and the array that holds them, so the two are freed
// separately. The values are not kept.
void setProperties(SmsConn, SmPointer, int count, SmProp** props) {
    for (int i = 0; i < count; ++i) SmFreeProperty(props[i]);
    std::free(props);
}

void deleteProperties(SmsConn, SmPointer, int count, char** names) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
}

// Answers with an empty list, since setProperties stores nothing.
void getProperties(SmsConn conn, SmPointer) { SmsReturnProperties(conn, 0, nullptr); }

// Called by libSM when a client opens the XSMP protocol on an ICE connection. It fills in the
// callbacks, and the mask tells libSM which of them are set; a callback added here needs its bit
// in the mask too. Returning 1 accepts the client.
Status newClient(SmsConn conn, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
    client = conn;
    *mask = 0;
    std::memset(callbacks, 0, sizeof(*callbacks));
    callbacks->register_client.callback = registerClient;
    callbacks->interact_request.callback = interactRequest;
    callbacks->interact_done.callback = interactDone;
    callbacks->save_yourself_request.callback = saveYourselfRequest;
    callbacks->save_yourself_phase2_request.callback = phase2Request;
    callbacks->save_yourself_done.callback = saveYourselfDone;
    callbacks->close_connection.callback = closeConnection;
    callbacks->set_properties.callback = setProperties;
    callbacks->delete_properties.callback = deleteProperties;
    callbacks->get_properties.callback = getProperties;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    event("client connected");
    return 1;
}

// Clients of this machine only: the listening sockets are local ones.
Bool anyLocalHost(char*) { return True; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WORK_FOLDER\n", argv[0]);
        return 2;
    }
    folder = argv[1];
    char error[256] = {0};
    if (!SmsInitialize(const_cast<char*>("velm-test"), const_cast<char*>("1.0"), newClient, nullptr, anyLocalHost,
                       sizeof error, error)) {
        std::fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    int count = 0;
    IceListenObj* listens = nullptr;
    if (!IceListenForConnections(&count, &listens, sizeof error, error) || count == 0) {
        std::fprintf(stderr, "IceListenForConnections: %s\n", error);
        return 1;
    }
    // Decides on clients that connect without ICE authentication data.
    for (int i = 0; i < count; ++i) IceSetHostBasedAuthProc(listens[i], anyLocalHost);
    // One string with the addresses of all the listening sockets, the form SESSION_MANAGER takes.
    // It is allocated by libICE and freed below.
    char* ids = IceComposeNetworkIdList(count, listens);
    {
        // Written under another name and then renamed, so a test waiting for the address file
        // finds it complete or not at all.
        const std::string tmp = folder + "/address.tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 1;
        std::fprintf(f, "%s\n", ids);
        std::fclose(f);
        std::rename(tmp.c_str(), (folder + "/address").c_str());
    }
    std::free(ids);

    bool hadClient = false;
    // 12000 turns of at most 100 ms waiting each: an idle run gives up after about 20 minutes, a
    // busy one sooner.
    for (int turns = 0; turns < 20 * 60 * 10; ++turns) {
        // The listening sockets come first, then the connections in their own order, so entry k
        // belongs to connections[k - count]. The list is rebuilt each turn because connections
        // come and go.
        std::vector<pollfd> fds;
        for (int i = 0; i < count; ++i) fds.push_back({IceGetListenConnectionNumber(listens[i]), POLLIN, 0});
        for (IceConn c : connections) fds.push_back({IceConnectionNumber(c), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (int i = 0; i < count; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            IceAcceptStatus status;
            IceConn c = IceAcceptConnection(listens[i], &status);
            if (!c) continue;
            IceConnectStatus cs;
            // Finishes the ICE handshake here, until the connection is accepted or refused. After
            // an I/O error the status is not accepted, so it is closed below.
            while ((cs = IceConnectionStatus(c)) == IceConnectPending) {
                if (IceProcessMessages(c, nullptr, nullptr) == IceProcessMessagesIOError) break;
            }
            if (IceConnectionStatus(c) == IceConnectAccepted) {
                connections.push_back(c);
                hadClient = true;
            } else {
                IceCloseConnection(c);
            }
        }
        // Connections accepted in this turn are at the end of the vector and have no entry in fds;
        // they are served from the next turn on.
        for (std::size_t k = static_cast<std::size_t>(count); k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            IceConn c = connections[k - count];
            if (IceProcessMessages(c, nullptr, nullptr) == IceProcessMessagesIOError) {
                event("client connection lost");
                IceSetShutdownNegotiation(c, False);
                IceCloseConnection(c);
                // The erase shifts the later connections against fds, so the loop stops here; what
                // is still waiting is reported by the next poll.
                connections.erase(connections.begin() + static_cast<long>(k - count));
                client = nullptr;
                clientGone = true;
                break;
            }
        }
        // Looked for once a turn, so the end starts within about 100 ms of the file appearing when
        // idle. The save covers local and global state, with shutdown and any interaction allowed.
        if (!ending && client && exists(folder + "/end")) {
            ending = true;
            event("ending the session");
            SmsSaveYourself(client, SmSaveBoth, True, SmInteractStyleAny, False);
        }
        if (hadClient && clientGone) break;
    }
    IceFreeListenObjs(count, listens);
    if (!clientGone) event("gave up waiting");
    // 0 means the client left, 1 that the turns ran out first.
    return clientGone ? 0 : 1;
}
