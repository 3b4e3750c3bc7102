#pragma once

// The HTTP side of a new connection: the health endpoint, JSON errors, or the WebSocket
// handshake, after which the socket moves to a Connection.

#include <cstdint>

#include "server_impl.h"
#include "session.h"

namespace lumafern::signaling {

// Reads the request on `socket` (owned by worker `w`) and answers it.
void start_http_session(Server::Impl& srv, Worker& w, tcp::socket socket, SocketSlot slot,
                        uint64_t id);

}  // namespace lumafern::signaling
