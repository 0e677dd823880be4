// Server link: the TCP connection to the Icecast server's source port and
// the source login that announces the stream.
#pragma once

// The current connection's handle; negative when there is none: -1 after a
// lost connection, or the failure code of the last connection attempt.
extern int server_socket;

// How long the login waits for the server's reply, as long as Icecast itself
// waits for a source's header lines.
constexpr int REPLY_TIMEOUT_MS = 15000;

// Connects to host at the low 16 bits of port, sends the password line,
// reads the reply and, when it begins with 'O' or 'o', sends the stream's
// header lines. Prints its progress and one message on failure.
// Returns the connection's handle, or on failure, with the socket closed:
//   -2 unknown host, -3 no socket, -4 no connection,
//   -5 the reply could not be read, -6 the password was refused.
int connect_to_server(const char* host, int port, const char* password);
