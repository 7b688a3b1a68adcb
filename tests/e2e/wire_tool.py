#!/usr/bin/python3
"""A station that speaks quillor-server's wire protocol by hand, for tests
that play a hostile (or merely unusual) local account: it can hold
connections that never log in, pipeline requests, half-close, flood a
station with broadcasts, race for an address. Each command prints what it
saw on standard output, one fact a line, for the calling script to check.

    wire_tool.py COMMAND SOCKET [ARGS...]   (see the commands below)
"""
import os
import resource
import select
import socket
import struct
import sys
import time

LOGIN, PING, SCAN, OBJECT_CONNECTIONS, CONNECTION_NUMBER = 0x01, 0x02, 0x03, 0x04, 0x05
CONNECTION_INFO, SEND_BROADCAST, REGISTER, INET_ADDR = 0x06, 0x07, 0x08, 0x09
WATCH, HOLD_ON_DROP = 0x0A, 0x0C
RESPONSE, BROADCAST, LOGGED_OUT = 0x80, 0xC0, 0xC1
RELAY_NAME = b"\0quillor-relay:"
USER_STATE, GET_MISSED, CLEAR_MISSED, NOTE_MISSED = 0x17, 0x18, 0x19, 0x01


def frame(kind, request_id, payload=b""):
    return struct.pack(">IBBBBI", 12 + len(payload), 1, kind, 0, 0, request_id) + payload


def put_str(text):
    data = text.encode("latin-1")
    return bytes([len(data)]) + data


class Station:
    def __init__(self, path, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1
        self.broadcasts = []  # (sender, text) in arrival order
        self.closed = False

    def send(self, kind, payload=b""):
        request_id = self.next_id
        self.next_id += 1
        self.sock.sendall(frame(kind, request_id, payload))
        return request_id

    def read_frame(self):
        """The next frame (kind, code, id, payload), or None at end of stream."""
        while True:
            if len(self.buffer) >= 12:
                length = struct.unpack(">I", self.buffer[:4])[0]
                if len(self.buffer) >= length:
                    head, self.buffer = self.buffer[:length], self.buffer[length:]
                    _, _, kind, code, _, rid = struct.unpack(">IBBBBI", head[:12])
                    return kind, code, rid, head[12:]
            chunk = self.sock.recv(65536)
            if not chunk:
                self.closed = True
                return None
            self.buffer += chunk

    def reply(self):
        """The next response; broadcasts met on the way are kept."""
        while True:
            got = self.read_frame()
            if got is None:
                return None
            kind, code, rid, payload = got
            if kind == BROADCAST:
                sender = struct.unpack(">H", payload[:2])[0]
                self.broadcasts.append((sender, payload[3:3 + payload[2]]))
                continue
            return code, payload

    def call(self, kind, payload=b""):
        self.send(kind, payload)
        return self.reply()

    def login(self, name=""):
        got = self.call(LOGIN, put_str(name))
        if got is None:
            return None, None
        code, payload = got
        if code != 0:
            return code, None
        conn, object_id = struct.unpack(">HI", payload[:6])
        granted = payload[7:7 + payload[6]].decode("latin-1")
        return 0, (conn, object_id, granted)

    def connections_of(self, name):
        code, payload = self.call(OBJECT_CONNECTIONS, put_str(name))
        if code != 0:
            return []
        count = struct.unpack(">H", payload[:2])[0]
        return list(struct.unpack(">%dH" % count, payload[2:2 + 2 * count]))

    def broadcast(self, text, targets):
        payload = put_str(text) + struct.pack(">H%dH" % len(targets), len(targets), *targets)
        return self.call(SEND_BROADCAST, payload)


def shown(text):
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in text)


def out(*words):
    print(*words, flush=True)


def target_connection(station, target):
    if target.isdigit():
        return int(target)
    found = station.connections_of(target)
    if not found:
        out("no-target", target)
        sys.exit(3)
    return found[0]


def must_login(station, name=""):
    code, info = station.login(name)
    if code != 0:
        out("login-refused", "none" if code is None else "0x%02x" % code)
        sys.exit(2)
    return info


# ---------------------------------------------------------------------------
# Commands


def cmd_login(path, name=""):
    """login SOCKET [NAME]: 'login CONN OBJECTID NAME' or 'refused 0xNN'."""
    station = Station(path)
    code, info = station.login(name)
    if code:
        out("refused", "0x%02x" % code)
    elif info is None:
        out("closed")
    else:
        out("login", info[0], "%08x" % info[1], info[2])


def cmd_scan(path, name=""):
    """scan SOCKET [NAME]: every user object, 'object ID NAME' a line."""
    station = Station(path)
    must_login(station, name)
    last = 0xFFFFFFFF
    while True:
        code, payload = station.call(SCAN, struct.pack(">IH", last, 0))
        if code != 0:
            out("scan-failed", "0x%02x" % code)
            return
        count, more = struct.unpack(">HB", payload[:3])
        at = 3
        for _ in range(count):
            object_id = struct.unpack(">I", payload[at:at + 4])[0]
            size = payload[at + 4]
            out("object", "%08x" % object_id, payload[at + 5:at + 5 + size].decode("latin-1"))
            last = object_id
            at += 5 + size
        if not more or count == 0:
            return


def cmd_halfclose(path, name=""):
    """halfclose SOCKET [NAME]: LOGIN, GET CONNECTION NUMBER and PING, then
    the write side closed; one line per answer that still came."""
    station = Station(path)
    station.send(LOGIN, put_str(name))
    station.send(CONNECTION_NUMBER)
    station.send(PING)
    station.sock.shutdown(socket.SHUT_WR)
    names = {LOGIN | RESPONSE: "login", CONNECTION_NUMBER | RESPONSE: "connection",
             PING | RESPONSE: "ping"}
    try:
        while True:
            got = station.read_frame()
            if got is None:
                out("end")
                return
            kind, code, _, payload = got
            out("answer", names.get(kind, "0x%02x" % kind), "0x%02x" % code)
    except socket.timeout:
        out("no-end")


def cmd_flood(path, name, target, count, interval_ms, text):
    """flood SOCKET NAME TARGET COUNT INTERVAL_MS TEXT: COUNT broadcasts of
    TEXT to TARGET (a name or a connection number), one every INTERVAL_MS;
    prints how many of each result came back."""
    station = Station(path)
    must_login(station, name if name != "-" else "")
    conn = target_connection(station, target)
    results = {}
    start = time.monotonic()
    for _ in range(int(count)):
        got = station.broadcast(text, [conn])
        if got is None:
            out("closed")
            break
        code, payload = got
        key = "code-0x%02x" % code if code else "result-0x%02x" % payload[2]
        results[key] = results.get(key, 0) + 1
        time.sleep(int(interval_ms) / 1000.0)
    for key in sorted(results):
        out(key, results[key])
    if int(count) > 1:
        out("elapsed-ms", int((time.monotonic() - start) * 1000))


def cmd_bigcast(path, name, target, requests, text_size="255"):
    """bigcast SOCKET NAME TARGET REQUESTS [TEXT_SIZE]: REQUESTS broadcasts
    written at once, each listing TARGET 1024 times; prints the results."""
    station = Station(path)
    must_login(station, name if name != "-" else "")
    conn = target_connection(station, target)
    text = "\x07" * int(text_size)
    payload = put_str(text) + struct.pack(">H1024H", 1024, *([conn] * 1024))
    sent = b"".join(frame(SEND_BROADCAST, 100 + i, payload) for i in range(int(requests)))
    out("sent-bytes", len(sent))
    station.sock.sendall(sent)
    results = {}
    for _ in range(int(requests)):
        got = station.reply()
        if got is None:
            out("closed")
            break
        code, payload = got
        for byte in payload[2:]:
            key = "result-0x%02x" % byte
            results[key] = results.get(key, 0) + 1
    for key in sorted(results):
        out(key, results[key])


def cmd_listen(path, name, seconds):
    """listen SOCKET NAME SECONDS: logged in, takes broadcasts for SECONDS;
    'ready CONN' once logged in, then 'broadcast SENDER SENDERNAME TEXT'
    for each one and 'count N' at the end."""
    station = Station(path)
    info = must_login(station, name if name != "-" else "")
    out("ready", info[0])
    end = time.monotonic() + float(seconds)
    seen = 0
    while time.monotonic() < end:
        readable, _, _ = select.select([station.sock], [], [], max(0.0, end - time.monotonic()))
        if not readable:
            break
        chunk = station.sock.recv(65536)
        if not chunk:
            out("closed")
            break
        station.buffer += chunk
        while len(station.buffer) >= 12:
            length = struct.unpack(">I", station.buffer[:4])[0]
            if len(station.buffer) < length:
                break
            head, station.buffer = station.buffer[:length], station.buffer[length:]
            if head[5] == BROADCAST:
                sender = struct.unpack(">H", head[12:14])[0]
                text = head[15:15 + head[14]]
                rest = head[15 + head[14]:]
                name = rest[1:1 + rest[0]] if rest else b"-"
                out("broadcast", sender, shown(name), shown(text))
                seen += 1
    out("count", seen)


def cmd_register(path, name, net, node, hold="0"):
    """register SOCKET NAME NETHEX NODEHEX [HOLD_SECONDS]: 'code 0xNN' for
    the registration, then holds the connection that long."""
    station = Station(path)
    must_login(station, name if name != "-" else "")
    got = station.call(REGISTER, bytes.fromhex(net) + bytes.fromhex(node))
    out("code", "none" if got is None else "0x%02x" % got[0])
    time.sleep(float(hold))


def cmd_address(path, name, target):
    """address SOCKET NAME TARGET: 'address NETNODEHEX' of TARGET's station,
    or 'code 0xNN'."""
    station = Station(path)
    must_login(station, name if name != "-" else "")
    conn = target_connection(station, target)
    code, payload = station.call(INET_ADDR, struct.pack(">H", conn))
    out("address", payload.hex()) if code == 0 else out("code", "0x%02x" % code)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cmd_hold(path, count, seconds):
    """hold SOCKET COUNT SECONDS: opens up to COUNT connections that never
    log in and keeps them; 'opened N' once they are open, then, after
    SECONDS (or as soon as the server has closed every one), 'closed N'
    with how many the server closed."""
    raise_descriptor_limit()
    held = []
    for _ in range(int(count)):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect(path)
            held.append(s)
        except OSError:
            break
    out("opened", len(held))
    closed = set()
    end = time.monotonic() + float(seconds)
    poller = select.poll()
    for s in held:
        poller.register(s, select.POLLIN)
    by_fd = {s.fileno(): s for s in held}
    while len(closed) < len(held) and time.monotonic() < end:
        for fd, _ in poller.poll(max(0, int((end - time.monotonic()) * 1000))):
            try:
                data = by_fd[fd].recv(4096)
            except OSError:
                data = b""
            if not data:
                closed.add(fd)
                poller.unregister(fd)
    out("closed", len(closed))


def cmd_siege(path, seconds, most="64"):
    """siege SOCKET SECONDS [MOST]: for SECONDS keeps up to MOST connections
    open that never log in, opening a new one for each the server closes;
    'opened N closed M' at the end."""
    raise_descriptor_limit()
    end = time.monotonic() + float(seconds)
    held = {}
    poller = select.poll()
    opened = closed = 0
    while time.monotonic() < end:
        while len(held) < int(most):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect(path)
            except OSError:
                s.close()
                break
            held[s.fileno()] = s
            poller.register(s, select.POLLIN)
            opened += 1
        for fd, _ in poller.poll(50):
            try:
                data = held[fd].recv(4096)
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                held.pop(fd).close()
                closed += 1
    out("opened", opened, "closed", closed)


def station_connect(path, deadline, blocking=False):
    """A Station connected as the NetWare client connects: a non-blocking
    connect, tried again every 2 ms while the listener's backlog is full, up
    to the deadline. (blocking: a connect the system holds until there is
    room instead.)"""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if blocking:
        left = max(0.001, deadline - time.monotonic())
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                     struct.pack("ll", int(left), int((left % 1) * 1000000)))
        s.connect(path)
    else:
        s.setblocking(False)
        while True:
            try:
                s.connect(path)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.002)
        s.setblocking(True)
    station = Station.__new__(Station)
    station.sock, station.buffer, station.next_id = s, b"", 1
    station.broadcasts, station.closed = [], False
    station.sock.settimeout(5.0)
    return station


def cmd_timedlogin(path, name="", tries="1", connect="once"):
    """timedlogin SOCKET [NAME [TRIES [once|retry|blocking]]]: connect, PING
    and LOGIN TRIES times; 'login MS CODE' for each (MS with a tenth),
    'failed WHY' when no answer came in 5 s. With 'retry' the connect is
    tried again while the backlog is full, as the NetWare client's is, within
    the 5 s; with 'blocking' it waits in the system's queue for room."""
    for _ in range(int(tries)):
        start = time.monotonic()
        try:
            if connect in ("retry", "blocking"):
                station = station_connect(path, start + 5.0, connect == "blocking")
            else:
                station = Station(path, timeout=5.0)
            station.call(PING)
            code, _ = station.login(name if name != "-" else "")
            out("login", "%.1f" % ((time.monotonic() - start) * 1000), "0x%02x" % (code or 0))
            station.sock.close()
        except (OSError, socket.timeout, TypeError) as error:
            out("failed", type(error).__name__)


def cmd_slowscan(path, requests, chunk="65536", pause_ms="5"):
    """slowscan SOCKET REQUESTS [CHUNK [PAUSE_MS]]: REQUESTS whole-list scans
    written at once, the answers read CHUNK bytes at a time with a pause
    between reads; 'answered N' (and 'closed' if the server hung up)."""
    station = Station(path, timeout=10.0)
    must_login(station)
    station.sock.sendall(b"".join(frame(SCAN, 100 + i, struct.pack(">IH", 0xFFFFFFFF, 0))
                                  for i in range(int(requests))))
    answered = 0
    while answered < int(requests):
        while len(station.buffer) >= 12:
            length = struct.unpack(">I", station.buffer[:4])[0]
            if len(station.buffer) < length:
                break
            station.buffer = station.buffer[length:]
            answered += 1
        if answered >= int(requests):
            break
        data = station.sock.recv(int(chunk))
        if not data:
            out("closed")
            break
        station.buffer += data
        time.sleep(int(pause_ms) / 1000.0)
    out("answered", answered)


def cmd_burst(path, count, name_prefix):
    """burst SOCKET COUNT NAME_PREFIX: COUNT stations log in (NAME_PREFIXn);
    'ready' once all are in; then each takes a whole-list scan and reads
    it; 'drained' once all answers are read; then holds every connection
    until standard input closes."""
    raise_descriptor_limit()
    stations = []
    for i in range(int(count)):
        station = Station(path)
        must_login(station, "%s%d" % (name_prefix, i))
        stations.append(station)
    out("ready")
    sys.stdin.readline()
    for station in stations:
        station.send(SCAN, struct.pack(">IH", 0xFFFFFFFF, 0))
    for station in stations:
        if station.reply() is None:
            out("closed")
    out("drained")
    sys.stdin.read()


def cmd_call(path, name, callee, count):
    """call SOCKET NAME CALLEE COUNT: COUNT calls, each asking the server
    for CALLEE's state with a missed call noted when CALLEE cannot take
    it, as a station does before it calls; 'state S noted N' for the
    last, then 'calls COUNT'."""
    station = Station(path)
    must_login(station, "" if name == "-" else name)
    state = noted = None
    for _ in range(int(count)):
        got = station.call(USER_STATE, put_str(callee) + bytes([NOTE_MISSED]))
        if got is None or got[0] != 0:
            out("refused", "closed" if got is None else "0x%02x" % got[0])
            return
        state, noted = got[1][0], got[1][1]
    out("state", state, "noted", noted)
    out("calls", count)


def cmd_missed(path, name="-", clear="0"):
    """missed SOCKET [NAME [CLEAR]]: the asking account's missed calls,
    'missed CALLER TIMES' each, then 'mark M'; with CLEAR given, CLEAR
    MISSED CALLS with that mark ('max' for the highest) after them."""
    station = Station(path)
    must_login(station, "" if name == "-" else name)
    code, payload = station.call(GET_MISSED)
    if code != 0:
        out("refused", "0x%02x" % code)
        return
    mark, count = struct.unpack(">IH", payload[:6])
    at = 6
    for _ in range(count):
        size = payload[at]
        caller = payload[at + 1:at + 1 + size].decode("latin-1")
        at += 1 + size
        _, times = struct.unpack(">QH", payload[at:at + 10])
        at += 10
        out("missed", caller, times)
    out("mark", mark)
    if clear != "0":
        wanted = 0xFFFFFFFF if clear == "max" else int(clear)
        code, _ = station.call(CLEAR_MISSED, struct.pack(">I", wanted))
        out("cleared", "0x%02x" % code)


def relay_socket(number):
    """A socket bound to the abstract name relay NUMBER would bind (left
    unbound when another holds that name)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(RELAY_NAME + b"%d" % number)
    except OSError:
        pass
    return s


def relay_requests(port):
    """What a relayed station asks at once: HOLD ON DROP, LOGIN with the
    account name, REGISTER IPX ADDRESS for 127.0.0.1 and PORT."""
    register = frame(REGISTER, 3, bytes(4) + bytes([127, 0, 0, 1]) + struct.pack(">H", port))
    return frame(HOLD_ON_DROP, 1) + frame(LOGIN, 2, put_str("")) + register


def answers_to_all(s, requests, kind):
    """Writes REQUESTS, half-closes and reads to the end of the stream:
    (the answers to KIND that are 0, the others)."""
    s.sendall(requests)
    s.shutdown(socket.SHUT_WR)
    s.settimeout(2.0)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    done = refused = 0
    while len(data) >= 12:
        length = struct.unpack(">I", data[:4])[0]
        if data[5] == kind | RESPONSE:
            if data[6] == 0:
                done += 1
            else:
                refused += 1
        data = data[length:]
    return done, refused


def cmd_holdflood(path, count, first_port="20000", wait="wait"):
    """holdflood SOCKET COUNT [FIRST_PORT [wait|nowait]]: COUNT connections,
    each bound to an abstract name a relay would bind, asking HOLD ON DROP,
    logged in with an address of its own (127.0.0.1, ports from FIRST_PORT)
    and closed, the requests written without waiting for their answers;
    with 'wait' the answers are read before the close and 'logins N refused
    M' printed at the end, with 'nowait' it closes at once ('sent N')."""
    if wait == "nowait":
        sent = 0
        for i in range(int(count)):
            s = relay_socket(1000000 + int(first_port) * 10 + i)
            try:
                s.connect(path)
                s.sendall(relay_requests((int(first_port) + i) % 65536))
                sent += 1
            except OSError:
                pass
            s.close()
        out("sent", sent)
        return
    logins = refused = 0
    for i in range(int(count)):
        s = relay_socket(1000000 + i)
        try:
            s.connect(path)
            done, no = answers_to_all(s, relay_requests((int(first_port) + i) % 65536), LOGIN)
            logins += done
            refused += no
        except OSError:
            refused += 1
        s.close()
    out("logins", logins, "refused", refused)


def cmd_addrflood(path, first, last, host="127.0.0.1"):
    """addrflood SOCKET FIRST LAST [HOST]: for every UDP port FIRST..LAST of
    HOST, a connection that logs in, registers that address and closes (the
    requests written at once); 'registered N refused M' at the end."""
    registered = refused = 0
    login = frame(LOGIN, 1, put_str(""))
    net_node = bytes(4) + socket.inet_aton(host)
    for port in range(int(first), int(last) + 1):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            requests = login + frame(REGISTER, 2, net_node + struct.pack(">H", port))
            done, no = answers_to_all(s, requests, REGISTER)
            registered += done
            refused += no
        except OSError:
            refused += 1
        s.close()
    out("registered", registered, "refused", refused)


def cmd_churn(path, seconds):
    """churn SOCKET SECONDS: opens and closes connections (nothing sent) as
    fast as it can for SECONDS; 'churned N' at the end."""
    end = time.monotonic() + float(seconds)
    churned = 0
    while time.monotonic() < end:
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                churned += 1
            except OSError:
                pass
            s.close()
    out("churned", churned)


def cmd_squat(path, count, seconds):
    """squat SOCKET COUNT SECONDS: binds the abstract names a relay would
    bind for the next COUNT process ids and keeps them SECONDS; 'squatting
    N' once they are bound."""
    raise_descriptor_limit()
    first = int(open("/proc/sys/kernel/ns_last_pid").read()) + 1
    held = []
    for pid in range(first, first + int(count)):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind(RELAY_NAME + b"%d" % pid)
            held.append(s)
        except OSError:
            s.close()
    out("squatting", len(held))
    time.sleep(float(seconds))


def cmd_relayed(path, relay, net, node):
    """relayed SOCKET RELAY NETHEX NODEHEX: a station whose stream is the
    standard input and output of RELAY --relay SOCKET (as SSH runs it):
    logs in, registers the address, prints 'ready CONN', then on a line on
    standard input kills the relay (the link lost) and prints 'cut'."""
    import subprocess
    ours, theirs = socket.socketpair()
    child = subprocess.Popen([relay, "--relay", path], stdin=theirs, stdout=theirs)
    theirs.close()
    station = Station.__new__(Station)
    station.sock, station.buffer, station.next_id = ours, b"", 1
    station.broadcasts, station.closed = [], False
    station.sock.settimeout(5.0)
    info = must_login(station)
    got = station.call(REGISTER, bytes.fromhex(net) + bytes.fromhex(node))
    if got is None or got[0] != 0:
        out("register-refused", "none" if got is None else "0x%02x" % got[0])
        child.kill()
        sys.exit(2)
    out("ready", info[0])
    sys.stdin.readline()
    child.kill()
    child.wait()
    ours.close()
    out("cut")


def cmd_watch(path, name, target, seconds):
    """watch SOCKET NAME TARGET SECONDS: logged in, watches TARGET (a
    connection number); 'watching' once the watch is in, then 'logged-out
    CONN MS' (MS since the next line on standard input) or 'none' after
    SECONDS."""
    station = Station(path)
    must_login(station, name if name != "-" else "")
    code, _ = station.call(WATCH, struct.pack(">H", int(target)))
    if code != 0:
        out("watch-refused", "0x%02x" % code)
        sys.exit(2)
    out("watching")
    sys.stdin.readline()
    start = time.monotonic()
    station.sock.settimeout(float(seconds))
    try:
        while True:
            got = station.read_frame()
            if got is None:
                out("closed")
                return
            if got[0] == LOGGED_OUT:
                conn = struct.unpack(">H", got[3][:2])[0]
                out("logged-out", conn, int((time.monotonic() - start) * 1000))
                return
    except socket.timeout:
        out("none")


COMMANDS = {name[4:]: fn for name, fn in globals().items() if name.startswith("cmd_")}

if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in COMMANDS:
        sys.stderr.write(__doc__)
        sys.exit(64)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
