// SPDX-License-Identifier: MIT
// POSIX backend of the server's system layer: BSD sockets driven with
// poll() for deadlines, sigaction for the stop signals, /proc for the
// executable's path.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "net.h"

namespace rxsim::tcp::net {

namespace {

constexpr int LISTEN_BACKLOG = 16;

// The system's text for error number `e`, safe in any thread.
std::string error_text(int e) {
  char buffer[256];
  // The GNU form, which returns the text (in `buffer` or a static one).
  return strerror_r(e, buffer, sizeof buffer);
}

// Milliseconds to wait in one poll() before `deadline`, at most a minute so
// that a far deadline cannot overflow the argument.
int poll_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return 60000;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 timed out, -1 failed (errno set).
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, poll_ms(deadline));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
    if (rc == 0 && Clock::now() >= deadline) return 0;
  }
}

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

void on_stop_signal(int signal) { stop_signal.store(signal); }

}  // namespace

#include "net_address.inc"

bool start(std::string&) { return true; }

Listener listen_tcp(const std::string& address, std::uint16_t port) {
  Listener result;
  sockaddr_storage where;
  socklen_t length = 0;
  if (!listen_address(address, port, where, length, result)) return result;
  const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.failure = ListenFailure::Other;
    result.error = std::string("socket: ") + error_text(errno);
    return result;
  }
  // A restarted server may bind while connections of the last one linger
  // in TIME_WAIT; on Linux this never lets two listeners share a port.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (where.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const std::string place = std::string("port ") + std::to_string(port) + " on " + address;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    const int e = errno;
    close(fd);
    result.failure = e == EADDRINUSE || e == EADDRNOTAVAIL || e == EACCES ? ListenFailure::Unavailable
                                                                          : ListenFailure::Other;
    if (e == EADDRINUSE) {
      result.error = place + " is in use";
    } else if (e == EADDRNOTAVAIL) {
      result.error = address + " is not an address of this machine";
    } else {
      result.error = "cannot bind " + place + ": " + error_text(e);
    }
    return result;
  }
  if (listen(fd, LISTEN_BACKLOG) != 0) {
    const int e = errno;
    close(fd);
    result.failure = e == EADDRINUSE ? ListenFailure::Unavailable : ListenFailure::Other;
    result.error = e == EADDRINUSE ? place + " is in use" : "cannot listen on " + place + ": " + error_text(e);
    return result;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  result.socket = fd;
  result.endpoint = endpoint_text(bound);
  return result;
}

Io accept_client(SocketHandle listener, Clock::time_point deadline, SocketHandle& client, std::string& peer) {
  const int fd = static_cast<int>(listener);
  for (;;) {
    const int ready = wait_for(fd, POLLIN, deadline);
    if (ready == 0) return Io::TimedOut;
    if (ready < 0) {
      peer = std::string("poll: ") + error_text(errno);
      return Io::Failed;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int s = accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (s >= 0) {
      client = s;
      peer = endpoint_text(address);
      return Io::Done;
    }
    // A client that gave up before it was accepted is no failure of ours.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
    peer = std::string("accept: ") + error_text(errno);
    return Io::Failed;
  }
}

Io send_some(SocketHandle socket, std::span<const std::uint8_t> bytes, std::size_t& sent,
             Clock::time_point deadline, std::string& error) {
  const int fd = static_cast<int>(socket);
  sent = 0;
  for (;;) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent = static_cast<std::size_t>(n);
      return Io::Done;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int e = errno;
      error = error_text(e);
      return e == EPIPE || e == ECONNRESET ? Io::Closed : Io::Failed;
    }
    const int ready = wait_for(fd, POLLOUT, deadline);
    if (ready == 0) return Io::TimedOut;
    if (ready < 0) {
      error = std::string("poll: ") + error_text(errno);
      return Io::Failed;
    }
  }
}

Io receive_some(SocketHandle socket, std::span<std::uint8_t> buffer, std::size_t& got,
                Clock::time_point deadline, std::string& error) {
  const int fd = static_cast<int>(socket);
  got = 0;
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Io::Done;
    }
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int e = errno;
      error = error_text(e);
      return e == ECONNRESET ? Io::Closed : Io::Failed;
    }
    const int ready = wait_for(fd, POLLIN, deadline);
    if (ready == 0) return Io::TimedOut;
    if (ready < 0) {
      error = std::string("poll: ") + error_text(errno);
      return Io::Failed;
    }
  }
}

void set_send_buffer(SocketHandle socket, int bytes) {
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void close_socket(SocketHandle& socket) {
  if (socket >= 0) close(static_cast<int>(socket));
  socket = NO_SOCKET;
}

bool catch_stop_signals(std::string& error) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) {
    if (sigaction(signal, &action, nullptr) != 0) {
      error = std::string("sigaction: ") + error_text(errno);
      return false;
    }
  }
  return true;
}

const char* stop_requested() {
  switch (stop_signal.load()) {
    case 0:
      return "";
    case SIGINT:
      return "SIGINT";
    default:
      return "SIGTERM";
  }
}

bool ended_by_console_stop(std::optional<int>) { return false; }

std::string own_executable_path() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace rxsim::tcp::net
