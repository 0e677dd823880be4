#include "server_link/server_link.h"

int server_socket = -1;

int connect_to_server(const char*, int, const char*) { return -4; }
