# SPDX-License-Identifier: MIT
"""rxsim-tcp as a child of a client test: started on a free loopback port,
its standard error drained and kept for the log, stopped with SIGTERM.

The server command is RXSIM_TCP_COMMAND when set, split on spaces (a
launcher and a program, such as "wine64 /path/rxsim-tcp.exe"), else
RXSIM_TCP_BINARY, else the build tree's build/rxsim-tcp. The test adds its
own options after it.
"""
import os
import re
import signal
import subprocess
import threading
import time

START_S = 60.0  # deadline for the listening line (a launcher such as wine is slow to start)
STOP_S = 15.0  # deadline for the server to end after SIGTERM
LISTENING = re.compile(r"listening on \[?([0-9a-fA-F.:]+?)\]?:(\d+) ")


def server_command():
    words = os.environ.get("RXSIM_TCP_COMMAND", "").split()
    if words:
        return words
    binary = os.environ.get("RXSIM_TCP_BINARY")
    if not binary:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
        binary = os.path.join(root, "build", "rxsim-tcp")
    return [binary]


class TcpServer:
    """One running server. `host` and `port` are where it listens, as its
    first line on standard error names them; `log()` is everything it has
    written there so far."""

    def __init__(self, *options):
        command = server_command() + ["-p", "0"] + list(options)
        print("server:", " ".join(command), flush=True)
        try:
            self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.PIPE, text=True, errors="replace")
        except OSError as e:
            raise RuntimeError("cannot start %s: %s (set RXSIM_TCP_COMMAND or build rxsim-tcp)" %
                               (command[0], e)) from e
        self._lines = []
        self._lock = threading.Lock()
        self._listening = threading.Event()
        self.host = None
        self.port = None
        # Read to the end whatever happens, so that the server never blocks
        # on a full pipe.
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._listening.wait(START_S) or self.port is None:
            self.stop()
            raise RuntimeError("rxsim-tcp named no listening port within %.0f s; its output:\n%s" %
                               (START_S, self.log()))

    def _read(self):
        for line in self._process.stderr:
            with self._lock:
                self._lines.append(line)
            found = LISTENING.search(line)
            if found and self.port is None:
                self.host, self.port = found.group(1), int(found.group(2))
                self._listening.set()
        # Ended without the line: let the constructor stop waiting.
        self._listening.set()

    def log(self):
        with self._lock:
            return "".join(self._lines)

    def kill(self):
        """Ends the server at once, from any thread; for a test past its
        deadline."""
        if self._process.poll() is None:
            self._process.kill()

    def stop(self):
        """Ends the server (SIGTERM, then SIGKILL after STOP_S) and returns
        its exit status; safe to call more than once."""
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(STOP_S)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._reader.join(STOP_S)
        if not self._reader.is_alive():
            self._process.stderr.close()
        return self._process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        status = self.stop()
        print("server ended with status %s; its standard error:\n%s" % (status, self.log()), flush=True)
        return False


def wait_for_line(server, pattern, timeout_s):
    """Waits until the server's log matches `pattern`; True if it did."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if re.search(pattern, server.log()):
            return True
        time.sleep(0.05)
    return False
