/*
 * Feeds text lines from stdin or one local TCP client to the script parser and sends the reports
 * back the same way. open() picks the source; poll() must then be called again and again: it takes
 * a waiting client, reads what has arrived, and hands complete lines to line(), which parses and
 * runs them at the current board time. A report may come later, through reply_, and goes to
 * whichever client is connected then; with no TCP client it is dropped.
 */
#include "frontend/monitor.h"

#include "core/local_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "board/board.h"
#include "world/serial_terminal.h"

namespace emu {

namespace {
constexpr size_t MAX_LINE = 64 * 1024;
const char GREETING[] = "osd-emu monitor: one script action a line, without a time; help lists them\n";
}  // namespace

Monitor::Monitor(Board &board) : board_(board) {
    reply_ = Script::stamped(board_, [this](const std::string &l) { send(l); });
}

Monitor::~Monitor() {
    if (listen_fd_ >= 0) {
        drop_client();
        close(listen_fd_);
    }
}

std::string Monitor::open(const std::string &spec) {
    if (spec == "stdio") {
        in_fd_ = STDIN_FILENO;
        // sizeof counts the newline and the closing NUL; both are cut because send() adds a
        // newline of its own.
        if (isatty(in_fd_)) send(std::string(GREETING, sizeof GREETING - 2));
        return "";
    }
    if (spec.rfind("tcp:", 0) != 0) return spec + ": stdio or tcp:PORT";
    std::string err;
    listen_fd_ = listen_local(spec, port_, err);
    return listen_fd_ < 0 ? err : "";
}

void Monitor::accept_client() {
    int fd = accept_waiting(listen_fd_, true);
    if (fd < 0) return;
    if (in_fd_ >= 0 && client_gone(in_fd_)) drop_client();  // it left before we read its end
    if (in_fd_ >= 0) {
        close(fd);  // one client at a time
        return;
    }
    in_fd_ = fd;
    pending_.clear();
    send(std::string(GREETING, sizeof GREETING - 2));
}

void Monitor::drop_client() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
    pending_.clear();
}

void Monitor::send(const std::string &text) {
    if (on_stdin()) {
        if (to_stdout) to_stdout(text);
        else std::puts(text.c_str()), std::fflush(stdout);
        return;
    }
    std::string bytes = text + "\n";
    size_t done = 0;
    while (in_fd_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(in_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer gets up to one second per wait to drain. After that, or on another
        // error, the client is dropped, which sets in_fd_ to -1 and so ends the loop.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{in_fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        drop_client();
    }
}

void Monitor::poll() {
    if (listen_fd_ >= 0) accept_client();  // a second client is turned away at once
    while (in_fd_ >= 0 && !quit_) {
        pollfd p{in_fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        char buf[4096];
        ssize_t n = read(in_fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            // End of stdin: the board runs on; a TCP client may come back.
            if (!pending_.empty()) line(pending_);
            // Stdin is forgotten but not closed; later reports still reach stdout, since
            // on_stdin() looks only at the listening socket.
            if (on_stdin()) in_fd_ = -1, pending_.clear();
            else drop_client();
            return;
        }
        pending_.append(buf, size_t(n));
        // The line is cut out of pending_ before it runs, since a failed reply inside line() can
        // drop the client and clear pending_. After quit, lines still waiting are not run.
        for (size_t nl; !quit_ && (nl = pending_.find('\n')) != std::string::npos;) {
            std::string text = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            line(text);
        }
        // Complete lines are gone by now, so this measures only the unfinished tail.
        if (pending_.size() > MAX_LINE) {
            pending_.clear();
            send("error: line too long");
        }
    }
}

void Monitor::line(const std::string &text) {
    std::vector<std::string> words;
    std::string err;
    if (!Script::split(text, words, err)) return send("error: " + err);
    if (words.empty()) return;
    if (words[0] == "quit" && words.size() == 1) {
        quit_ = true;
        return;
    }
    if (words[0] == "help" && words.size() == 1) {
        std::string names;
        for (const auto &[name, parser] : Script::actions()) names += " " + name;
        send("actions:" + names);
        send("monitor: help, quit; the actions' arguments as in a script (docs/emulator.md)");
        return;
    }
    Action a;
    a.at = board_.sched.now();
    if (std::string e = Script::parse_action(words, board_, a); !e.empty()) return send("error: " + e);
    a.run(board_, reply_);
}

}  // namespace emu
