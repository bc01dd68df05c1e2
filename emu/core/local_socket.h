#pragma once
// TCP ports on 127.0.0.1 for the front ends (console, monitor, debugger):
// each serves one client at a time.
#include <string>

namespace emu {

// A listening socket on 127.0.0.1:port (0 takes a free port), non-blocking;
// `bound` is the port it got.  -1 with `err` set when it cannot listen.
int listen_local(int port, int &bound, std::string &err);

// A connection waiting on `listen_fd` (TCP_NODELAY set), or -1 if none.
int accept_waiting(int listen_fd, bool nonblocking);

// Whether the client at `fd` has closed its end: a new client may then take
// its place even before a read has seen the end of its stream.
bool client_gone(int fd);

}  // namespace emu
