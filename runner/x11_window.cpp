/*
 * Talks to the X server through Qt's own xcb connection to set and read window properties and to
 * send window manager messages. Each public function first asks for that connection and gives up
 * without one. Names become atoms by a round trip to the server, and client messages go out
 * through the root window. The writing functions flush at their end, because xcb otherwise keeps
 * requests in its buffer.
 */
#include "runner/x11_window.h"

#include <QGuiApplication>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

namespace velm::runner::x11 {

namespace {

// Null before the application object exists and on platforms other than X11. The connection
// belongs to Qt and must not be closed here.
xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Waits for the server's answer. The 0 asks it to create an unknown name, so XCB_ATOM_NONE means
// the request failed. Replies are allocated with malloc, hence std::free as the deleter.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Takes the first screen of the setup; XCB_WINDOW_NONE when it lists none.
xcb_window_t rootOf(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    return screens.rem > 0 ? screens.data->root : xcb_window_t(XCB_WINDOW_NONE);
}

// Sends a client message to the root window, as the window manager protocols expect it.
void sendToRoot(xcb_connection_t* c, const xcb_client_message_event_t& message, uint32_t mask) {
    // xcb_send_event reads exactly 32 bytes, which is the size of a client message event.
    xcb_send_event(c, 0, rootOf(c), mask, reinterpret_cast<const char*>(&message));
}

}  // namespace

bool onX11() { return connection() != nullptr; }

bool setTextProperty(QWindow& window, const char* name, const QByteArray& value) {
    xcb_connection_t* c = connection();
    if (!c) return false;
    const xcb_atom_t property = atom(c, name);
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    if (property == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return false;
    // winId() creates the native window if there is none yet. The 8 says the value is made of
    // bytes, so the length counts bytes. The request is unchecked: true means it was sent, not
    // that the server accepted it.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()), property, utf8, 8,
                        uint32_t(value.size()), value.constData());
    xcb_flush(c);
    return true;
}

std::optional<QByteArray> textProperty(QWindow& window, const char* name) {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    const xcb_atom_t property = atom(c, name);
    if (property == XCB_ATOM_NONE) return std::nullopt;
    // The length is counted in 4-byte units, so at most 4096 bytes of the value are read.
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, xcb_window_t(window.winId()), property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                          &std::free);
    // An unset property comes back as a reply of type none, not as a missing reply; values of
    // 16-bit or 32-bit items are not text and are refused too.
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

bool requestActivation(QWindow& window, quint32 userTime) {
    xcb_connection_t* c = connection();
    if (!c) return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window.winId());
    message.type = atom(c, "_NET_ACTIVE_WINDOW");
    // Source 1: an application acting for the user at the given time.
    message.data.data32[0] = 1;
    message.data.data32[1] = userTime;
    // The window manager listens on the root window with these two masks, so the message reaches
    // it rather than the window itself.
    sendToRoot(c, message, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    xcb_flush(c);
    return true;
}

bool endStartupNotification(QWindow& window, const QByteArray& id) {
    xcb_connection_t* c = connection();
    if (!c || id.isEmpty()) return false;
    // The id's quotes, spaces and backslashes are escaped; the text goes in 20-byte pieces,
    // the first of type _NET_STARTUP_INFO_BEGIN, and ends with its null byte.
    QByteArray escaped;
    for (const char ch : id) {
        if (ch == '"' || ch == ' ' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    QByteArray text = "remove: ID=" + escaped;
    text.append('\0');
    const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
    for (qsizetype at = 0; at < text.size(); at += 20) {
        // Zeroed for each piece, so a short last piece is padded with nulls: 45 bytes go out as
        // 20, 20 and 5.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 8;
        message.window = xcb_window_t(window.winId());
        message.type = at == 0 ? begin : more;
        std::memcpy(message.data.data8, text.constData() + at, size_t(std::min<qsizetype>(20, text.size() - at)));
        sendToRoot(c, message, XCB_EVENT_MASK_PROPERTY_CHANGE);
    }
    xcb_flush(c);
    return true;
}

}  // namespace velm::runner::x11
