"""A small H4 host for the btcard end-to-end tests, standard library only.

Btcard starts `btcard run`, waits for its ready line and talks to its
console; H4Link speaks HCI over the bridge (unix socket, TCP or the
pseudo-terminal) the way a host stack would.
"""

import ctypes
import os
import queue
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

COMMAND, ACL, SCO, EVENT = 1, 2, 3, 4

RESET = 0x0C03
WRITE_SCAN_ENABLE = 0x0C1A
READ_LOCAL_VERSION = 0x1001
READ_BUFFER_SIZE = 0x1005
READ_BD_ADDR = 0x1009
WRITE_LOOPBACK_MODE = 0x1802
CREATE_CONNECTION = 0x0405
ACCEPT_CONNECTION_REQUEST = 0x0409

CONNECTION_COMPLETE = 0x03
CONNECTION_REQUEST = 0x04
COMMAND_COMPLETE = 0x0E
COMMAND_STATUS = 0x0F
NUMBER_OF_COMPLETED_PACKETS = 0x13

REMOVAL_NOTICE = b"Card is removed or we have other HW/Driver problems. Greetings from down under.\x00"
assert len(REMOVAL_NOTICE) == 80


class TestFailure(Exception):
    pass


class StreamEnded(TestFailure):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def bdaddr_text(raw):
    return ":".join("%02X" % b for b in reversed(raw))


def run_test(main):
    """Runs main(args) and turns its outcome into the exit status ctest reads."""
    try:
        main(sys.argv[1:])
    except TestFailure as failure:
        print("FAILED: %s" % failure, flush=True)
        sys.exit(1)
    print("passed", flush=True)
    sys.exit(0)


PR_SET_PDEATHSIG = 1


def _end_with_parent(parent=None):
    """In the child before exec: SIGTERM when the test process ends, however
    it ends (ctest's time-out kills it), so that btcard closes its device,
    removes its socket and stops a btvirt it started."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    # The parent may have ended before the prctl took effect.
    if parent is not None and os.getppid() != parent:
        os._exit(1)


def spawn(args, **kwargs):
    """Popen for every process a test starts: it ends with the test."""
    chained = kwargs.pop("preexec_fn", None)
    parent = os.getpid()

    def prepare():
        _end_with_parent(parent)
        if chained is not None:
            chained()

    return subprocess.Popen(args, preexec_fn=prepare, **kwargs)


def run_program(args, timeout=120, **kwargs):
    """subprocess.run through spawn: output captured as text."""
    proc = spawn(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise TestFailure("%s did not end within %d s" % (" ".join(args), timeout))
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


def btmon_read(path):
    """What `btmon -r PATH` prints."""
    btmon = shutil.which("btmon") or "/usr/bin/btmon"
    return run_program([btmon, "-r", path], timeout=30).stdout


def remove_files(*paths):
    for path in paths:
        if os.path.exists(path):
            os.unlink(path)


def unique_path(name):
    base = os.environ.get("TMPDIR", "/tmp")
    return os.path.join(base, "btcard-%s-%d-%d" % (name, os.getpid(), int(time.monotonic() * 1e6) % 1000000))


class Btcard:
    """One `btcard run` process."""

    def __init__(self, binary, listen, card="ericsson", controller="builtin", rate=None, capture=None,
                 ready_timeout=60, extra=(), stdin=subprocess.PIPE, stderr=None, **popen):
        args = [binary, "run", "--listen", listen, "--card", card, "--controller", controller]
        if rate is not None:
            args += ["--rate", str(rate)]
        if capture is not None:
            args += ["--capture", capture]
        args += list(extra)
        self.args = args
        self.proc = spawn(args, stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, text=True, bufsize=1, **popen)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read_stdout, daemon=True)
        self.reader.start()
        line = self.next_line(ready_timeout)
        check(line is not None, "btcard gave no ready line: %s" % " ".join(args))
        check(line.startswith("btcard: listening on "), "unexpected first line %r" % line)
        self.endpoint = line[len("btcard: listening on "):]

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=30):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def console(self, command, timeout=30):
        """Sends one console command and returns its one answer line."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.next_line(timeout)
        check(answer is not None, "no answer to console command %r" % command)
        return answer

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Ends the program with a signal; returns its exit status."""
        if self.alive():
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise TestFailure("btcard did not end within %d s of signal %d" % (timeout, sig))

    def connect(self, timeout=10):
        return H4Link.connect(self.endpoint, timeout)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        return False


class H4Link:
    """An H4 byte stream to the bridge with packet reassembly."""

    def __init__(self, read, write, close, shutdown=None):
        self._read = read
        self._write = write
        self._close = close
        self._shutdown = shutdown
        self.buffer = bytearray()
        self.events = []  # events that arrived while a command waited

    @staticmethod
    def connect(endpoint, timeout=10):
        if endpoint.startswith("unix:"):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(endpoint[5:])
            return H4Link.over_socket(sock)
        if endpoint.startswith("tcp:"):
            host, port = endpoint[4:].rsplit(":", 1)
            sock = socket.create_connection((host, int(port)), timeout=timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return H4Link.over_socket(sock)
        return H4Link.over_tty(endpoint)

    @staticmethod
    def over_socket(sock):
        sock.setblocking(False)

        def read(timeout):
            ready, _, _ = select.select([sock], [], [], timeout)
            if not ready:
                return None
            data = sock.recv(65536)
            return data

        def write(data):
            sock.setblocking(True)
            sock.sendall(data)
            sock.setblocking(False)

        return H4Link(read, write, sock.close, lambda: sock.shutdown(socket.SHUT_WR))

    @staticmethod
    def over_tty(path):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)

        def read(timeout):
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                return None
            return os.read(fd, 65536)

        def write(data):
            view = memoryview(data)
            while view:
                written = os.write(fd, view)
                view = view[written:]

        return H4Link(read, write, lambda: os.close(fd))

    def close(self):
        self._close()

    def shutdown_write(self):
        """Ends the stream's sending side only (a socket's half-close)."""
        self._shutdown()

    def send(self, data):
        self._write(bytes(data))

    def fill(self, deadline):
        """Reads more bytes; False when the deadline passed or the stream ended."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        data = self._read(remaining)
        if data is None:
            return False
        if len(data) == 0:
            raise StreamEnded("the bridge closed the stream")
        self.buffer += data
        return True

    def read_bytes(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.buffer) < count:
            if not self.fill(deadline):
                raise TestFailure("wanted %d bytes, got %d: %r" % (count, len(self.buffer), bytes(self.buffer)))
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data

    def read_packet(self, timeout=10):
        """The next whole packet: (indicator, bytes after the indicator)."""
        deadline = time.monotonic() + timeout
        while True:
            packet = self._take_packet()
            if packet is not None:
                return packet
            if not self.fill(deadline):
                raise TestFailure("no whole packet within %.1f s (have %r)" % (timeout, bytes(self.buffer[:32])))

    def _take_packet(self):
        b = self.buffer
        if b and b[0] not in (COMMAND, ACL, SCO, EVENT):
            raise TestFailure("stream out of step at byte 0x%02x: %r" % (b[0], bytes(b[:32])))
        if not b:
            return None
        kind = b[0]
        if kind == EVENT:
            if len(b) < 3:
                return None
            total = 3 + b[2]
        elif kind == ACL:
            if len(b) < 5:
                return None
            total = 5 + (b[3] | b[4] << 8)
        elif kind == SCO or kind == COMMAND:
            if len(b) < 4:
                return None
            total = 4 + b[3]
        if len(b) < total:
            return None
        packet = bytes(b[1:total])
        del b[:total]
        return kind, packet

    def command(self, opcode, params=b"", timeout=10):
        """Sends a command; returns the return parameters of its Command
        Complete (status first), or ('status', code) for Command Status."""
        self.send(struct.pack("<BHB", COMMAND, opcode, len(params)) + bytes(params))
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            check(remaining > 0, "no answer to command 0x%04x" % opcode)
            kind, packet = self.read_packet(remaining)
            if kind != EVENT:
                self.events.append((kind, packet))
                continue
            code = packet[0]
            if code == COMMAND_COMPLETE and struct.unpack_from("<H", packet, 3)[0] == opcode:
                return packet[5:]
            if code == COMMAND_STATUS and struct.unpack_from("<H", packet, 4)[0] == opcode:
                return ("status", packet[2])
            self.events.append((kind, packet))

    def command_ok(self, opcode, params=b"", timeout=10):
        answer = self.command(opcode, params, timeout)
        check(not isinstance(answer, tuple), "command 0x%04x got Command Status %r" % (opcode, answer))
        check(answer[0] == 0, "command 0x%04x failed with status 0x%02x" % (opcode, answer[0]))
        return answer

    def wait_event(self, code, timeout=10):
        """An event of the code: one queued earlier or the next to come."""
        for i, (kind, packet) in enumerate(self.events):
            if kind == EVENT and packet[0] == code:
                del self.events[i]
                return packet
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            check(remaining > 0, "no event 0x%02x" % code)
            kind, packet = self.read_packet(remaining)
            if kind == EVENT and packet[0] == code:
                return packet
            self.events.append((kind, packet))

    def send_acl(self, handle, payload):
        self.send(struct.pack("<BHH", ACL, (handle & 0x0FFF) | 0x2000, len(payload)) + bytes(payload))

    def identity(self):
        """HCI_Reset and the identity commands; returns (version, bdaddr, acl_len, acl_count)."""
        self.command_ok(RESET)
        version = self.command_ok(READ_LOCAL_VERSION)
        check(len(version) == 9, "Read_Local_Version_Information answer of %d bytes" % len(version))
        address = self.command_ok(READ_BD_ADDR)
        check(len(address) == 7, "Read_BD_ADDR answer of %d bytes" % len(address))
        sizes = self.command_ok(READ_BUFFER_SIZE)
        check(len(sizes) == 8, "Read_Buffer_Size answer of %d bytes" % len(sizes))
        acl_len, _, acl_count, _ = struct.unpack_from("<HBHH", sizes, 1)
        return version, bdaddr_text(address[1:7]), acl_len, acl_count


def pattern(length, seed=1):
    """Deterministic test bytes."""
    out = bytearray(length)
    state = seed * 2654435761 & 0xFFFFFFFF or 1
    for i in range(length):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out[i] = state & 0xFF
    return bytes(out)


def stream_acl(sender, receiver, handle_out, handle_in, data, acl_len, acl_count, timeout=60, lockstep=True):
    """Sends data as ACL packets on sender within the controller's credits
    and collects what arrives at receiver; returns the received bytes.

    In lockstep a packet goes only when everything sent before it has
    arrived, so that no more than one packet is ever on its way to a card."""
    received = bytearray()
    sent = 0
    credits = acl_count
    deadline = time.monotonic() + timeout
    same = sender is receiver
    while len(received) < len(data):
        check(time.monotonic() < deadline, "only %d of %d bytes arrived" % (len(received), len(data)))
        caught_up = not lockstep or len(received) >= sent
        if sent < len(data) and credits > 0 and caught_up:
            chunk = data[sent:sent + acl_len]
            sender.send_acl(handle_out, chunk)
            sent += len(chunk)
            credits -= 1
            continue
        # Wait for whatever comes next on either side.
        links = [sender] if same else [sender, receiver]
        progressed = False
        for link in links:
            packet = link._take_packet()
            if packet is None:
                if not link.fill(time.monotonic() + 0.05):
                    continue
                packet = link._take_packet()
                if packet is None:
                    continue
            progressed = True
            kind, body = packet
            if kind == EVENT and body[0] == NUMBER_OF_COMPLETED_PACKETS and link is sender:
                handles = body[2]
                for i in range(handles):
                    h, = struct.unpack_from("<H", body, 3 + 2 * i)
                    count, = struct.unpack_from("<H", body, 3 + 2 * handles + 2 * i)
                    if h & 0x0FFF == handle_out:
                        credits += count
            elif kind == ACL and link is receiver:
                h, length = struct.unpack_from("<HH", body, 0)
                if h & 0x0FFF == handle_in:
                    received += body[4:4 + length]
            else:
                link.events.append((kind, body))
        if not progressed:
            continue
    return bytes(received)
