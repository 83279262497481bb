// SPDX-License-Identifier: MIT
// What the server needs from the operating system: TCP sockets with
// deadlines, the stop signals, and where its own executable lives. Free
// functions with no system type in sight; one backend per system
// (net_posix.cpp, net_win32.cpp with Winsock), chosen by CMake. Behaviour
// lives above this layer, in server.cpp and session.cpp.
//
// Thread safety: every call may be made from any thread. One socket may be
// sent on by one thread while another receives on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rxsim::tcp::net {

using Clock = std::chrono::steady_clock;

// A socket as the system names it: a descriptor, or a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

// Prepares the socket layer once, before any other call (Winsock must be
// started). False, with the reason, if the system cannot give us sockets.
[[nodiscard]] bool start(std::string& error);

enum class ListenFailure {
  None,
  BadAddress,  // not an IPv4 or IPv6 address literal
  Unavailable, // the port is in use, or the address is not one of this machine's
  Other,
};

struct Listener {
  SocketHandle socket = NO_SOCKET;
  ListenFailure failure = ListenFailure::None;
  std::string error;     // on failure: what went wrong, one line
  std::string endpoint;  // on success: "127.0.0.1:1234", "[::1]:1234", with the port bound
};

// Listens on `address` (a numeric IPv4 or IPv6 literal; an IPv6 socket
// takes IPv6 only) and `port` (0: any free port, see Listener::endpoint).
Listener listen_tcp(const std::string& address, std::uint16_t port);

// True for an address that only this machine can reach: 127.0.0.0/8, ::1,
// and 127.x.y.z written as an IPv4-mapped IPv6 address. False for anything
// else, the wildcard addresses included, and for what is not an address.
bool is_loopback(const std::string& address);

enum class Io {
  Done,      // some bytes went or came
  TimedOut,  // nothing before the deadline
  Closed,    // the peer closed its side (receiving), or is gone (sending)
  Failed,    // see the error text
};

// Waits until `deadline` for a client; `peer` names it ("127.0.0.1:40312").
// The new socket is not inherited by child processes.
Io accept_client(SocketHandle listener, Clock::time_point deadline, SocketHandle& client, std::string& peer);

// Sends what the socket takes now, at least one byte, waiting until
// `deadline` for room. Never raises a signal when the peer is gone.
Io send_some(SocketHandle socket, std::span<const std::uint8_t> bytes, std::size_t& sent,
             Clock::time_point deadline, std::string& error);

// Receives what has arrived, at least one byte, waiting until `deadline`.
Io receive_some(SocketHandle socket, std::span<std::uint8_t> buffer, std::size_t& got,
                Clock::time_point deadline, std::string& error);

// Caps the bytes the system queues for sending on `socket` (it may round
// up); the rest waits in the caller's own bounded queue.
void set_send_buffer(SocketHandle socket, int bytes);

void close_socket(SocketHandle& socket);

// From here on, SIGINT and SIGTERM (on Windows: Ctrl+C, Ctrl+Break, the
// console closing, logoff and shutdown) no longer end the process but are
// recorded for stop_requested() to see. Windows ends the process soon after
// the last three anyway; until then the server has time to stop in order.
[[nodiscard]] bool catch_stop_signals(std::string& error);

// The stop signal received: "SIGTERM", "SIGINT", "Ctrl+C", "Ctrl+Break",
// "the console closing", "logoff", "shutdown"; empty while none came.
const char* stop_requested();

// True when a simulator that ended with `status` of its own accord was
// ended by the stop signal that reaches the server too, which is then no
// fault of the simulator's. On Windows, Ctrl+Break and a closing console
// reach every program of the console, the simulators included, and end
// them with STATUS_CONTROL_C_EXIT. Never on POSIX, where the simulators run
// in a process group of their own that the terminal's signals miss.
bool ended_by_console_stop(std::optional<int> status);

// The full path of the running executable, or empty if the system does not
// say.
std::string own_executable_path();

}  // namespace rxsim::tcp::net
