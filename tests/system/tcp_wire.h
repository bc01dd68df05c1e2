#pragma once
// A client connection to one of the emulator's TCP ports (console, monitor,
// debugger) on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

struct Wire {
    int fd = -1;
    std::string got;  // what has arrived, as wait_for and drain leave it
    explicit Wire(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) close(fd), fd = -1;
    }
    ~Wire() {
        if (fd >= 0) close(fd);
    }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    bool put(const std::string &s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // What has arrived by now, added to `got`.
    const std::string &drain() {
        char buf[512];
        for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    // Reads into `got` until `until` is among it, the far end closed or ms
    // passed; whether it came.
    bool wait_for(const std::string &until, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got.find(until) != std::string::npos;
    }
    // What arrives from now until `until` has, as wait_for reads it.
    std::string get(const std::string &until, int ms = 3000) {
        got.clear();
        wait_for(until, ms);
        return got;
    }
};
