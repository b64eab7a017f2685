#!/usr/bin/python3
"""Seeds for fuzz_rtcp from real RTCP: GStreamer's RTSP server (tests/gst/rtsp_server.py) played
over UDP and TCP interleaved by a minimal client here, which keeps the RTP headers and every
RTCP datagram or odd-channel frame the server sends (its SRs with SDES, and the BYE after
TEARDOWN), and the receiver reports that the module and FFmpeg sent to tests/support/
rtcp_server.py (given as its JSON log with --log, e.g. from a run of test_rtcp_e2e).

    fuzz/capture_rtcp.py [--log server.jsonl ...]    # writes fuzz/corpus/fuzz_rtcp/

A seed is the harness's input (tests/support/fuzz_harness.h, RunRtcp): a selector byte, then
records of a 16-bit length (top bit: an RTP packet) and the bytes.
"""

import argparse
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus", "fuzz_rtcp")


def record(data, rtp=False):
    return struct.pack("!H", len(data) | (0x8000 if rtp else 0)) + data


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.cseq = 0
        self.session = None
        self.buf = b""

    def request(self, method, url, headers=()):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, self.cseq)
        if self.session:
            text += "Session: %s\r\n" % self.session
        for h in headers:
            text += h + "\r\n"
        self.sock.sendall((text + "\r\n").encode())
        while b"\r\n\r\n" not in self.buf:
            self.skip_frames()
            self.buf += self.sock.recv(65536)
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
        n = int(m.group(1)) if m else 0
        while len(rest) < n:
            rest += self.sock.recv(65536)
        self.buf = rest[n:]
        m = re.search(rb"Session:\s*([^;\r\n]+)", head, re.I)
        if m:
            self.session = m.group(1).decode().strip()
        return head.decode("latin-1"), rest[:n].decode("latin-1")

    def skip_frames(self):
        while self.buf.startswith(b"$") and len(self.buf) >= 4:
            n = struct.unpack_from("!H", self.buf, 2)[0]
            if len(self.buf) < 4 + n:
                return
            self.frames.append((self.buf[1], self.buf[4:4 + n]))
            self.buf = self.buf[4 + n:]

    frames = []


def controls(url, sdp):
    out = []
    for section in sdp.split("\nm=")[1:]:
        m = re.search(r"a=control:(\S+)", section)
        if m:
            c = m.group(1)
            out.append(c if c.startswith("rtsp://") else url.rstrip("/") + "/" + c)
    return out


def play(port, mount, tcp, seconds=4.0):
    """RTP headers and RTCP from the server: [(is_rtp, bytes)] in arrival order."""
    url = "rtsp://127.0.0.1:%d%s" % (port, mount)
    c = Client(port)
    c.frames = []
    _, sdp = c.request("DESCRIBE", url, ["Accept: application/sdp"])
    socks = []
    for i, control in enumerate(controls(url, sdp)):
        if tcp:
            c.request("SETUP", control, ["Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d"
                                         % (2 * i, 2 * i + 1)])
            continue
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp.bind(("127.0.0.1", 0))
        socks += [(rtp, True), (rtcp, False)]
        c.request("SETUP", control, ["Transport: RTP/AVP;unicast;client_port=%d-%d"
                                     % (rtp.getsockname()[1], rtcp.getsockname()[1])])
    c.request("PLAY", url, ["Range: npt=0-"])
    got = []
    end = time.time() + seconds
    teardown = False
    while time.time() < end or not teardown:
        if time.time() >= end and not teardown:
            c.sock.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 99\r\nSession: %s\r\n\r\n"
                            % (url, c.session)).encode())
            teardown = True
            end = time.time() + 1.0
        fds = [s for s, _ in socks] + [c.sock]
        ready, _, _ = select.select(fds, [], [], 0.1)
        for s in ready:
            if s is c.sock:
                data = s.recv(65536)
                if not data:
                    end = 0
                    break
                c.buf += data
                c.skip_frames()
                if c.buf and not c.buf.startswith(b"$"):
                    i = c.buf.find(b"\r\n\r\n")
                    c.buf = c.buf[i + 4:] if i >= 0 else c.buf
                continue
            data = s.recv(65536)
            is_rtp = dict(socks)[s]
            got.append((is_rtp, data[:16] if is_rtp else data))
        for channel, data in c.frames:
            got.append((channel % 2 == 0, data[:16] if channel % 2 == 0 else data))
        c.frames = []
    return got


def seeds_from(got, name):
    rtcp = [d for is_rtp, d in got if not is_rtp]
    seeds = {}
    # The first RTP packets, then every RTCP datagram among the packets that follow them.
    body, n_rtp = b"", 0
    for is_rtp, d in got:
        if is_rtp:
            if n_rtp < 40:
                body += record(d, True)
            n_rtp += 1
        else:
            body += record(d)
    seeds[name + "-stream"] = bytes([0x10]) + body
    seeds[name + "-camera"] = bytes([0x14]) + body
    for i, d in enumerate(rtcp[:6]):
        seeds["%s-rtcp%02d" % (name, i)] = bytes([0x00]) + record(d)
    return seeds


def bye_seeds(got, name):
    """The stream, then an SR + BYE of each of its sources as tests/support/rtcp_server.py
    ends a stream (GStreamer sends its BYE only as the session closes)."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    import rtcp_server
    body, ssrcs = b"", []
    for is_rtp, d in got[:60]:
        body += record(d, is_rtp)
        if is_rtp and len(d) >= 12:
            ssrc = struct.unpack_from("!I", d, 8)[0]
            if ssrc not in ssrcs:
                ssrcs.append(ssrc)
    for ssrc in ssrcs:
        body += record(rtcp_server.build_sr(ssrc, 0xE5A1B2C380000000, 90000, 10, 1000) +
                       rtcp_server.build_bye(ssrc))
    return {name + "-bye": bytes([0x10]) + body}


def from_log(path):
    seeds = {}
    with open(path) as f:
        for line in f:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if r.get("event") == "rtcp" and r.get("hex"):
                key = "rr-%s-%s-%s" % (r.get("transport"), r.get("media"),
                                       "blocks" if r["packets"][0].get("blocks") else "empty")
                client = "c%d" % r.get("client", -1)
                seeds.setdefault(key + "-" + client,
                                 bytes([0x20]) + record(bytes.fromhex(r["hex"])))
    return seeds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", action="append", default=[])
    args = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/gst/rtsp_server.py"),
                               "--port", "0"], stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline().decode().split("=")[1])
        seeds = {}
        for tcp in (False, True):
            for mount in ("/h264aac", "/pcma"):
                got = play(port, mount, tcp)
                name = "gst%s-%s" % (mount.replace("/", "-"), "tcp" if tcp else "udp")
                seeds.update(seeds_from(got, name))
                seeds.update(bye_seeds(got, name))
    finally:
        server.terminate()
        server.wait()
    for path in args.log:
        seeds.update(from_log(path))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), OUT))


if __name__ == "__main__":
    sys.exit(main())
