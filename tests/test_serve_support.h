// What the tests of the serving program share: running zirk-webapi, a
// folder of the test's own, and HTTP requests written byte by byte.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/temp_folder.h"

extern char** environ;

namespace zirk {
namespace testing {

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A running zirk-webapi with both of its output streams on pipes.
class Program {
  public:
    explicit Program(const std::vector<std::string>& args) {
        int outPipe[2];
        int errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<std::string> words = {ZIRK_WEBAPI_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, ZIRK_WEBAPI_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        fds_[0] = outPipe[0];
        fds_[1] = errPipe[0];
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << ZIRK_WEBAPI_PATH;
            pid_ = -1;
        }
    }
    ~Program() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return pid_; }

    // Reads output until the standard output holds a whole line or the time
    // runs out; the line, or "".
    std::string WaitForLine(int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (out_.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (!pump(100)) {
                break;
            }
        }
        const size_t end = out_.find('\n');
        return end == std::string::npos ? "" : out_.substr(0, end);
    }

    // Reads output until the standard error holds text or the time runs out;
    // whether it does.
    bool WaitForErr(const std::string& text, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (err_.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (!pump(100)) {
                break;
            }
        }
        return err_.find(text) != std::string::npos;
    }

    // Reads both streams to their end and reaps the program: its exit
    // status, or 128 + the signal that ended it.
    int Wait() {
        while (pump(-1)) {
        }
        if (status_ < 0 && pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_;
    }

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

  private:
    // One round of reading; false once both streams have ended.
    bool pump(int timeoutMs) {
        pollfd entries[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0) {
            return false;
        }
        if (poll(entries, 2, timeoutMs) <= 0) {
            return true;
        }
        std::string* sinks[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || !(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds_[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    int status_ = -1;
    std::string out_;
    std::string err_;
};

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs zirk-webapi to its end.
inline ProgramRun RunProgram(const std::vector<std::string>& args) {
    Program program(args);
    ProgramRun run;
    run.status = program.Wait();
    run.out = program.Out();
    run.err = program.Err();
    return run;
}

// A connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
        if (sock >= 0) {
            close(sock);
        }
        return -1;
    }
    return sock;
}

// Reads from a connection until text holds needle or the time runs out.
inline bool ReadUntil(int sock, const std::string& needle, std::string* text, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (text->find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd entry = {sock, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// An answer read off a connection: the first response on it.
struct RawAnswer {
    int status = -1;
    std::string head;
    std::string body;
    // The server closed the connection after this answer.
    bool closed = false;
    // Answers read off the connection in all.
    int answers = 0;
};

// The bytes of one POST of a JSON body to a quota method with the access
// token, on a connection that closes after the answer.
inline std::string QuotaPostBytes(const std::string& token, const std::string& method,
                                  const std::string& body) {
    return "POST /api/ZIRK.Core.Quota/1/" + method +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Sends bytes as they are to 127.0.0.1:port and reads the first answer, or
// with untilClosed everything until the server closes the connection. A
// server that stops reading midway is fine: what it answered is still read.
inline RawAnswer RawRequest(int port, const std::string& bytes, int seconds = 30,
                            bool untilClosed = false) {
    RawAnswer answer;
    const int sock = ConnectLoopback(port);
    if (sock < 0) {
        return answer;
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    size_t sent = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd entry = {sock, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (poll(&entry, 1, 100) <= 0) {
            continue;
        }
        if (entry.revents & POLLIN) {
            char buffer[65536];
            const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended = true;
            } else {
                received.append(buffer, static_cast<size_t>(n));
            }
        } else if (entry.revents & POLLOUT) {
            const size_t chunk = std::min<size_t>(bytes.size() - sent, 65536);
            const ssize_t n = send(sock, bytes.data() + sent, chunk, MSG_NOSIGNAL);
            if (n < 0) {
                // The server stopped reading; what it answered is still there.
                sent = bytes.size();
            } else {
                sent += static_cast<size_t>(n);
            }
        } else if (entry.revents & (POLLHUP | POLLERR)) {
            ended = true;
        }
        // A whole answer with its body is enough when the server keeps the
        // connection; otherwise its end is awaited too.
        const size_t headEnd = received.find("\r\n\r\n");
        if (!ended && !untilClosed && headEnd != std::string::npos &&
            received.substr(0, headEnd).find("Connection: close") == std::string::npos) {
            const size_t length = received.find("Content-Length: ");
            if (length != std::string::npos && length < headEnd) {
                const size_t size = std::strtoul(received.c_str() + length + 16, nullptr, 10);
                if (received.size() >= headEnd + 4 + size) {
                    break;
                }
            }
        }
    }
    close(sock);
    answer.closed = ended;
    for (size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
         at = received.find("HTTP/1.1 ", at + 1)) {
        ++answer.answers;
    }
    const size_t headEnd = received.find("\r\n\r\n");
    if (received.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) {
        answer.head = received;
        return answer;
    }
    answer.status = std::atoi(received.c_str() + 9);
    answer.head = received.substr(0, headEnd);
    answer.body = received.substr(headEnd + 4);
    const size_t length = answer.head.find("Content-Length: ");
    if (length != std::string::npos) {
        answer.body.resize(std::min(
            answer.body.size(),
            static_cast<size_t>(std::strtoul(answer.head.c_str() + length + 16, nullptr, 10))));
    }
    return answer;
}

}  // namespace testing
}  // namespace zirk
