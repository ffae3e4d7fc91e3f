#include "host/program/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zirk {
namespace program {

namespace {

thread_local bool headCutOff = false;
thread_local bool closeAfterAnswer = false;

int toMilliseconds(time_t seconds, time_t microseconds) {
    const long long total = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
    return total > 0 ? static_cast<int>(total) : 1;
}

bool waitFor(int fd, short events, int milliseconds) {
    pollfd entry = {fd, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, milliseconds);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// One connection. Bytes are counted as they are handed to httplib, so those
// of a pipelined next request count towards that request.
class BoundedStream : public httplib::Stream {
  public:
    BoundedStream(socket_t sock, int readMs, int writeMs)
        : sock_(sock), readMs_(readMs), writeMs_(writeMs) {}

    void StartRequest() {
        inHead_ = true;
        lineStart_ = LineStart::kNone;
        headBytes_ = 0;
        bodyBytes_ = 0;
        headCutOff = false;
        closeAfterAnswer = false;
    }

    // A bound was passed or the socket failed: what follows on the
    // connection is no longer known to be a request.
    bool Broken() const { return broken_; }

    // Waits for the next request to begin; false when the keep-alive time
    // runs out, or at once when the server has stopped listening and no
    // request has come yet. A request already sent is still served.
    bool WaitForRequest(int keepAliveMs, const std::atomic<socket_t>& listening) {
        if (offset_ < filled_) {
            return true;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(keepAliveMs);
        for (;;) {
            const bool stopping = listening == INVALID_SOCKET;
            pollfd entry = {sock_, POLLIN, 0};
            const int ready = poll(&entry, 1, stopping ? 0 : 10);
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            if (stopping || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
        }
    }

    bool is_readable() const override {
        return offset_ < filled_ || waitFor(sock_, POLLIN, readMs_);
    }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, writeMs_); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ == filled_) {
            if (!is_readable()) {
                broken_ = true;
                return -1;
            }
            ssize_t got = 0;
            do {
                got = recv(sock_, buffer_, sizeof(buffer_), 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                broken_ = true;
                return got;
            }
            offset_ = 0;
            filled_ = static_cast<size_t>(got);
        }
        size_t count = std::min(size, filled_ - offset_);
        if (inHead_) {
            // The head ends at the first empty line, "\r\n\r\n" or "\n\n".
            size_t taken = 0;
            while (taken < count && inHead_) {
                const char c = buffer_[offset_ + taken++];
                if (c == '\n') {
                    inHead_ = lineStart_ == LineStart::kNone;
                    lineStart_ = LineStart::kAtStart;
                } else if (c == '\r' && lineStart_ == LineStart::kAtStart) {
                    lineStart_ = LineStart::kCarriageReturn;
                } else {
                    lineStart_ = LineStart::kNone;
                }
                if (++headBytes_ > kMaxHeadBytes) {
                    headCutOff = true;
                    broken_ = true;
                    return -1;
                }
            }
            bodyBytes_ += count - taken;
        } else {
            bodyBytes_ += count;
        }
        if (bodyBytes_ > kMaxBodyWireBytes) {
            broken_ = true;
            return -1;
        }
        std::memcpy(ptr, buffer_ + offset_, count);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        ssize_t sent = 0;
        do {
            // A client gone away is an error of this write, not a signal
            // that ends the program.
            sent = send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address;
        socklen_t length = sizeof(address);
        std::memset(&address, 0, sizeof(address));
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            addressOf(address, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address;
        socklen_t length = sizeof(address);
        std::memset(&address, 0, sizeof(address));
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            addressOf(address, ip, port);
        }
    }
    socket_t socket() const override { return sock_; }

  private:
    const socket_t sock_;
    const int readMs_;
    const int writeMs_;
    char buffer_[4096];
    size_t offset_ = 0;
    size_t filled_ = 0;
    bool inHead_ = true;
    // Where the head stands: inside a line, at the start of one (after
    // "\n"), or after a "\r" there; a "\n" at the start of a line ends it.
    enum class LineStart { kNone, kAtStart, kCarriageReturn } lineStart_ = LineStart::kNone;
    size_t headBytes_ = 0;
    size_t bodyBytes_ = 0;
    bool broken_ = false;
};

}  // namespace

bool BoundedServer::HeadCutOff() {
    return headCutOff;
}

void BoundedServer::CloseAfterAnswer() {
    closeAfterAnswer = true;
}

BoundedServer& BoundedServer::set_tcp_nodelay(bool on) {
    noDelay_ = on;
    httplib::Server::set_tcp_nodelay(on);
    return *this;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    if (noDelay_) {
        const int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    }
    BoundedStream stream(sock, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                         toMilliseconds(write_timeout_sec_, write_timeout_usec_));
    const int keepAliveMs = toMilliseconds(keep_alive_timeout_sec_, 0);
    bool answered = false;
    for (size_t left = keep_alive_max_count_;
         left > 0 && stream.WaitForRequest(keepAliveMs, svr_sock_); --left) {
        bool closed = false;
        stream.StartRequest();
        answered = process_request(stream, left == 1, closed, nullptr);
        if (!answered || closed || closeAfterAnswer || stream.Broken()) {
            break;
        }
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return answered;
}

}  // namespace program
}  // namespace zirk
