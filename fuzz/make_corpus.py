#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

The seeds are real traffic: the script starts GStreamer's RTSP server (tests/gst/rtsp_server.py),
plays every mount over TCP interleaved, and keeps what the server sent: the replies, the SDP
bodies, the Transport values, the RTP packets of each codec and the parameter sets. A few
hand-written rows add the forms servers differ in (blanks after semicolons, multicast, playback
ranges in the URL). Each seed starts with the option byte(s) its harness reads
(tests/support/fuzz_harness.h).

    fuzz/make_corpus.py            # rewrites fuzz/corpus
"""

import base64
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
MAX_SEED = 48 * 1024


def start_server(*extra):
    proc = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "tests", "gst", "rtsp_server.py"), "--port", "0",
         "--address", "127.0.0.1"] + list(extra),
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    m = re.match(r"READY port=(\d+)", line)
    if not m:
        proc.kill()
        sys.exit("rtsp_server.py did not start: %r" % line)
    return proc, int(m.group(1))


class Session:
    """A minimal RTSP client that records every byte the server sends."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.raw = bytearray()    # everything received, in order
        self.pending = bytearray()
        self.cseq = 1
        self.frames = {}          # channel -> [packet]

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.raw += data
        self.pending += data

    def read_frame_or_reply(self):
        while True:
            if self.pending[:1] == b"$":
                if len(self.pending) >= 4:
                    n = struct.unpack(">H", self.pending[2:4])[0]
                    if len(self.pending) >= 4 + n:
                        ch = self.pending[1]
                        pkt = bytes(self.pending[4:4 + n])
                        del self.pending[:4 + n]
                        self.frames.setdefault(ch, []).append(pkt)
                        return None
            else:
                end = self.pending.find(b"\r\n\r\n")
                if end >= 0:
                    head = bytes(self.pending[:end + 4]).decode("latin-1")
                    m = re.search(r"(?im)^content-length:\s*(\d+)", head)
                    n = int(m.group(1)) if m else 0
                    if len(self.pending) >= end + 4 + n:
                        body = bytes(self.pending[end + 4:end + 4 + n])
                        del self.pending[:end + 4 + n]
                        return head, body
            self.fill()

    def request(self, method, url, headers=""):
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: RTSPClient/1.0\r\n%s\r\n" % (
            method, url, self.cseq, headers)
        self.cseq += 1
        self.sock.sendall(text.encode())
        while True:
            reply = self.read_frame_or_reply()
            if reply is not None:
                return reply

    def play_frames(self, seconds, packets):
        end = time.time() + seconds
        try:
            while time.time() < end and sum(len(v) for v in self.frames.values()) < packets:
                self.read_frame_or_reply()
        except (socket.timeout, EOFError):
            pass

    def close(self):
        self.sock.close()


def header(head, name):
    m = re.search(r"(?im)^%s:\s*(.*?)\r$" % name, head)
    return m.group(1) if m else None


def media_sections(sdp):
    out = []
    for block in re.split(r"(?m)^(?=m=)", sdp)[1:]:
        kind = block.split()[0][2:]
        control = re.search(r"(?m)^a=control:(.*?)\r?$", block)
        out.append((kind, control.group(1) if control else "", block))
    return out


def capture(port, mount, transport="tcp"):
    url = "rtsp://127.0.0.1:%d/%s" % (port, mount)
    s = Session(port)
    head, body = s.request("DESCRIBE", url, "Accept: application/sdp\r\n")
    sdp = body.decode("latin-1")
    base = header(head, "Content-Base") or url + "/"
    session = None
    transports = []
    for i, (kind, control, _) in enumerate(media_sections(sdp)):
        track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
        if transport == "tcp":
            t = "RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1)
        else:
            t = "RTP/AVP;unicast;client_port=%d-%d" % (50000 + 2 * i, 50001 + 2 * i)
        extra = "Transport: %s\r\n" % t + ("Session: %s\r\n" % session if session else "")
        h, _ = s.request("SETUP", track, extra)
        transports.append(header(h, "Transport"))
        if session is None:
            session = (header(h, "Session") or "").split(";")[0]
    if transport == "tcp":
        s.request("PLAY", url, "Session: %s\r\nRange: npt=0-\r\n" % session)
        s.play_frames(2.5, 160)
    s.close()
    return {"raw": bytes(s.raw), "sdp": sdp, "transports": transports, "frames": s.frames}


def ffmpeg_rtp(args, seconds=1):
    """RTP packets of FFmpeg's muxer for a test pattern, caught on a loopback UDP port."""
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(2)
    port = rx.getsockname()[1]
    try:
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=1280x720:rate=25", "-t", str(seconds)] + args +
                       ["-f", "rtp", "rtp://127.0.0.1:%d?pkt_size=1200" % port],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120,
                       check=True)
    except (OSError, subprocess.SubprocessError):
        return []
    out = []
    try:
        while True:
            pkt = rx.recv(65536)
            if pkt[1] & 0x7F < 72 or pkt[1] & 0x7F > 76:  # RTCP sender reports are not RTP
                out.append(pkt)
    except socket.timeout:
        pass
    rx.close()
    return out


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data[:MAX_SEED])


def records(items):
    out = bytearray()
    for item in items:
        out += struct.pack(">H", len(item)) + item
        if len(out) > MAX_SEED:
            break
    return bytes(out)


def quirk(name):
    """A capture of tests/fixtures/quirks without its first line (how it was made)."""
    with open(os.path.join(ROOT, "tests", "fixtures", "quirks", name), "rb") as f:
        return f.read().split(b"\n", 1)[1]


def write_quirk_seeds():
    """Real servers' quirks: their DESCRIBE bodies and Transport values, and the control
    connection of a camera that writes a blank line after every frame and before a reply."""
    for name in ("vlc-3.0.24-h264-aac.sdp", "ffmpeg-5.1-relay-mjpeg.sdp",
                 "gst-1.22-g726-pt98.sdp"):
        write("fuzz_describe", "quirk-" + name[:-4], b"\x00" + quirk(name))
    vlc = re.search(rb"Transport: ([^\r]*)", quirk("vlc-3.0.24-setup.rtsp")).group(1)
    write("fuzz_transport", "quirk-vlc-udp", b"\x02" + vlc)  # video, SETUP over UDP
    write("fuzz_transport", "quirk-no-interleaved", b"\x05" + b"RTP/AVP/TCP;unicast")  # audio
    frame = b"$\x00\x00\x0d\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x02\x41"
    write("fuzz_rtsp_recv", "quirk-blank-lines", bytes([0x22, 0x00, 0x00]) +
          (frame + b"\r\n") * 3 + b"\r\nRTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n")


def camera_forms(packets, h265):
    """Forms cameras send H.264/H.265 in, made from real packets: FU headers with the FU-A
    reserved bit set or with no end bit, and each access unit as one Annex B byte stream in a
    single NAL unit packet (start codes inside RTP)."""
    fu_at = 14 if h265 else 13
    def is_fu(p):
        return len(p) > fu_at and (((p[12] >> 1) & 0x3F) == 49 if h265 else (p[12] & 0x1F) == 28)
    def rewrite(set_bits, clear_bits):
        out = []
        for p in packets:
            p = bytearray(p)
            if is_fu(p):
                p[fu_at] = (p[fu_at] | set_bits) & ~clear_bits & 0xFF
            out.append(bytes(p))
        return out
    # Units rebuilt from single NAL unit and FU packets, gathered per timestamp.
    annexb, unit, stream, last_ts, head = [], bytearray(), bytearray(), None, None
    for p in packets:
        ts = p[4:8]
        if last_ts is not None and ts != last_ts and stream:
            annexb.append(head + bytes(stream))
            stream = bytearray()
        last_ts, head = ts, p[:12]
        payload = p[12:]
        if is_fu(p):
            fu = payload[fu_at - 12]
            if fu & 0x80:
                nal = (bytes([(payload[0] & 0x81) | ((fu & 0x3F) << 1), payload[1]]) if h265
                       else bytes([(payload[0] & 0xE0) | (fu & 0x1F)]))
                unit = bytearray(nal)
            unit += payload[fu_at - 11:]
            if fu & 0x40:
                stream += b"\0\0\0\1" + unit
        else:
            stream += b"\0\0\0\1" + payload
    out = {"fu-end-bit-never-set": rewrite(0, 0x40), "annexb-in-one-packet": annexb}
    if not h265:
        out["fua-reserved-bit"] = rewrite(0x20, 0)
    return out


def access_unit_forms(packets, h265):
    """Access units as some cameras cut them, made from real packets: parameter-set packets
    that begin a timestamp moved to the timestamp before (sent right after the picture before
    them), each set as its own Annex B byte stream in an FU of type 0, and each set in an FU whose
    first fragment holds 3 bytes of it, with a zero byte after it (trailing_zero_8bits)."""
    hl = 2 if h265 else 1
    def unit_type(payload):
        return (payload[0] >> 1) & 0x3F if h265 else payload[0] & 0x1F
    def is_set(p):
        t = unit_type(p[12:])
        return t in (32, 33, 34) if h265 else t in (7, 8)
    def begins_with_set(p):  # a set, or an aggregation packet whose first unit is one
        agg = len(p) > 12 + hl + 3 and unit_type(p[12:]) == (48 if h265 else 24)
        return is_set(p[:12] + p[12 + hl + 2:]) if agg else is_set(p)
    def fu(head, header, data, start, end):
        bits = (0x80 if start else 0) | (0x40 if end else 0)
        if h265:
            fu_head = bytes([(header[0] & 0x81) | (49 << 1), header[1],
                             bits | ((header[0] >> 1) & 0x3F)])
        else:
            fu_head = bytes([(header[0] & 0xE0) | 28, bits | (header[0] & 0x1F)])
        return head + fu_head + data
    def renumber(pkts):
        seq = struct.unpack(">H", pkts[0][2:4])[0] if pkts else 0
        out = []
        for i, p in enumerate(pkts):
            out.append(p[:2] + struct.pack(">H", (seq + i) & 0xFFFF) + p[4:])
        return out
    after, annexb, tiny = [], [], []
    prev_ts, group_ts, leading = None, None, False
    for p in packets:
        head, payload = p[:12], p[12:]
        if p[4:8] != group_ts:
            prev_ts, group_ts, leading = group_ts, p[4:8], True
        leading = leading and begins_with_set(p)
        after.append(p[:4] + prev_ts + p[8:] if leading and prev_ts is not None else p)
        units = [payload]
        if begins_with_set(p) and not is_set(p):  # the units of an aggregation packet
            units, at = [], hl
            while at + 2 <= len(payload):
                n = struct.unpack(">H", payload[at:at + 2])[0]
                units.append(payload[at + 2:at + 2 + n])
                at += 2 + n
        for unit in units:
            if not is_set(head + unit) or len(unit) <= hl + 4:
                annexb.append(head + unit)
                tiny.append(head + unit)
                continue
            stream = b"\0\0\0\1" + unit
            half = len(stream) // 2
            annexb.append(fu(head, stream[:hl], stream[hl:half], True, False))
            annexb.append(fu(head, stream[:hl], stream[half:], False, True))
            data = unit[hl:] + b"\0"
            tiny.append(fu(head, unit[:hl], data[:3], True, False))
            tiny.append(fu(head, unit[:hl], data[3:], False, True))
    return {"sets-after-the-picture": after, "sets-annexb-in-fu-type-0": renumber(annexb),
            "sets-tiny-first-fragment": renumber(tiny)}


def write_camera_seeds(h264, h265):
    for codec, packets in (("h264", h264), ("h265", h265)):
        forms = camera_forms(packets, codec == "h265")
        forms.update(access_unit_forms(packets, codec == "h265"))
        for name, pkts in forms.items():
            write("fuzz_rtp_" + codec, "camera-" + name, b"\x80" + records(pkts))


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    server, port = start_server()
    try:
        mounts = ["h264", "h265", "jpeg", "pcma", "pcmu", "g726", "aac", "h264aac"]
        caps = {m: capture(port, m) for m in mounts}
        udp = capture(port, "h264aac", transport="udp")
    finally:
        server.terminate()
        server.wait()
    auth, auth_port = start_server("--auth", "digest", "--user", "u", "--password", "p",
                                   "--auth-mounts", "/h264")
    try:
        s = Session(auth_port)
        denied = s.request("DESCRIBE", "rtsp://127.0.0.1:%d/h264" % auth_port)
        s.close()
    finally:
        auth.terminate()
        auth.wait()

    # fuzz_rtsp_recv: option byte (state DESCRIBE, TCP, no tracks), two bytes of split seed.
    for m, c in caps.items():
        raw = c["raw"][:MAX_SEED - 3]
        write("fuzz_rtsp_recv", m + "-whole", b"\x00\x00\x00" + raw)
        write("fuzz_rtsp_recv", m + "-split64", b"\x00\x60\x01" + raw[:8192])
        write("fuzz_rtsp_recv", m + "-bytes", b"\x00\x20\x00" + raw[:3000])
    denied_raw = (denied[0] + denied[1].decode("latin-1")).encode("latin-1")
    write("fuzz_rtsp_recv", "digest-401", b"\x00\x00\x00" + denied_raw)
    # Tracks made beforehand (H.264 + G.711), state PLAY: interleaved frames only, and a
    # keep-alive reply while the clock runs past the keep-alive interval.
    frames = b"".join(b"$" + bytes([ch]) + struct.pack(">H", len(p)) + p
                      for ch, ps in sorted(caps["h264"]["frames"].items()) for p in ps[:40])
    write("fuzz_rtsp_recv", "playing-frames", bytes([0x22, 0x40, 0x00]) + frames[:MAX_SEED - 3])
    write("fuzz_rtsp_recv", "keepalive", bytes([0x23, 0x10, 0x00]) +
          b"RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1234;timeout=60\r\n\r\n" + frames[:4000])
    write("fuzz_rtsp_recv", "tunnel-get", bytes([0x84 | 0x10, 0x00, 0x00]) +
          b"HTTP/1.0 200 OK\r\nServer: GStreamer RTSP Server\r\nConnection: close\r\n"
          b"Cache-Control: no-store\r\nPragma: no-cache\r\n"
          b"Content-Type: application/x-rtsp-tunnelled\r\n\r\n")

    # fuzz_describe: option byte, SDP body.
    for m, c in caps.items():
        write("fuzz_describe", m, b"\x00" + c["sdp"].encode("latin-1"))
    write("fuzz_describe", "h264aac-udp-range", b"\x06" + caps["h264aac"]["sdp"].encode())
    write("fuzz_describe", "multicast", b"\x0c" + (
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 239.1.1.1/16\r\nt=0 0\r\n"
        "a=control:rtsp://127.0.0.1:8554/live/\r\nm=video 5000 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\na=control:/trackID=1\r\nm=audio 5002 RTP/AVP 0\r\n"
        "a=control:trackID=2\r\nm=application 0 RTP/AVP 107\r\n").encode())

    write_quirk_seeds()

    # fuzz_transport: option byte (video track, SETUP over TCP before / UDP before), value.
    values = [t for c in caps.values() for t in c["transports"] if t] + [
        t for t in udp["transports"] if t] + [
        "RTP/AVP;unicast;client_port=50002-50003;server_port=6970-6971;ssrc=1A2B3C4D",
        "RTP/AVP;unicast;server_port=6970",
        "RTP/AVP; unicast; server_port=6970-6971",
        "RTP/AVP/TCP;unicast;interleaved=2-3",
        "RTP/AVP/TCP;unicast;interleaved=5",
        "RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=16",
        "RTP/AVP;multicast;destination=239.1.1.1;port=5000",
        "RTP/AVP/UDP;unicast;client_port=4588-4589;server_port=6256-6257;mode=\"PLAY\"",
    ]
    for i, v in enumerate(dict.fromkeys(values)):
        option = 0x02 if "client_port" in v else 0x04 if "interleaved" in v else 0x06
        write("fuzz_transport", "value%02d" % i, bytes([option]) + v.encode())

    # fuzz_rtp_<codec>: option byte (SDP variant), then the packets as length-prefixed records.
    per_codec = {"h264": ["h264"], "h265": ["h265"], "jpeg": ["jpeg"], "g711": ["pcmu", "pcma"],
                 "g726": ["g726"], "aac": ["aac"]}
    variant = {"pcmu": 0, "pcma": 1, "g726": 0}
    for codec, ms in per_codec.items():
        for m in ms:
            pkts = caps[m]["frames"].get(0, [])
            write("fuzz_rtp_" + codec, m, bytes([variant.get(m, 0)]) + records(pkts[:80]))
            write("fuzz_rtp_" + codec, m + "-forced", bytes([0x80 | variant.get(m, 0)]) +
                  records(pkts[10:40]))
    # FFmpeg fragments large frames (FU-A, H.265 FU) where GStreamer's slices fit a packet.
    ffmpeg_h264 = ffmpeg_rtp(
        ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5", "-bsf:v", "dump_extra"])[:120]
    ffmpeg_h265 = ffmpeg_rtp(
        ["-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=none:keyint=5"])[:120]
    write("fuzz_rtp_h264", "ffmpeg-fua", b"\x80" + records(ffmpeg_h264))
    write("fuzz_rtp_h265", "ffmpeg-fu", b"\x80" + records(ffmpeg_h265))
    write_camera_seeds(ffmpeg_h264, ffmpeg_h265)
    # STAP-A (RFC 6184 5.7.1) of the first small NAL units GStreamer sent, as some cameras send
    # their SPS, PPS and SEI.
    h264 = caps["h264"]["frames"].get(0, [])
    small = [p[12:] for p in h264[:8] if len(p) < 300 and p[12] & 0x1F in (6, 7, 8, 9)]
    if small and h264:
        stap = bytes([0x18]) + b"".join(struct.pack(">H", len(n)) + n for n in small)
        write("fuzz_rtp_h264", "stap-a", b"\x80" + records([h264[0][:12] + stap] + h264[4:30]))
    # AAC from the two-track session too (its audio is channel 2).
    write("fuzz_rtp_aac", "h264aac-audio", b"\x00" + records(caps["h264aac"]["frames"].get(2, [])[:60]))

    # fuzz_fmtp: the parameter text of every fmtp line.
    for m, c in caps.items():
        for i, line in enumerate(re.findall(r"(?m)^a=fmtp:\d+ (.*?)\r?$", c["sdp"])):
            write("fuzz_fmtp", "%s-%d" % (m, i), line.encode())
    write("fuzz_fmtp", "ffmpeg-aac",
          b"profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
          b"config=140856E500")

    # fuzz_url: URLs as hosts write them, with the three playback-range conventions.
    urls = [
        "rtsp://127.0.0.1:8554/h264",
        "rtsp://admin:p%40ss@192.168.1.10:554/cam/realmonitor?channel=1&subtype=0",
        "rtspu://10.0.0.5/live", "rtspm://10.0.0.5/live", "rtsph://10.0.0.5:80/live",
        "rtsp://[::1]:8554/live", "RTSP://10.0.0.5/live", "rtsp://camera.local/live",
        "rtsp://10.0.0.5/tracks/101?starttime=20240105T120000Z&endtime=20240105T130000Z",
        "rtsp://10.0.0.5/tracks/101?starttime=20240105T120000Z&endtime=20240105T130000Z&x=1",
        "rtsp://10.0.0.5/playback?starttime=2024_01_05_12_00_00&endtime=2024_01_05_13_00_00&x=1",
        "rtsp://10.0.0.5/replay/ch1/b1704456000/e1704459600",
        "rtsp://10.0.0.5/replay/ch1/b123/e456",
    ]
    for i, u in enumerate(urls):
        write("fuzz_url", "url%02d" % i, u.encode())

    # fuzz_sps: option byte (0 H.264, 1 H.265), then NAL units as length-prefixed records.
    def sprops(sdp, keys):
        out = []
        for key in keys:
            for m in re.finditer(key + r"=([A-Za-z0-9+/=,]+)", sdp):
                out += [base64.b64decode(x) for x in m.group(1).split(",") if x]
        return out
    write("fuzz_sps", "h264-sprop", b"\x00" + records(sprops(caps["h264"]["sdp"],
                                                             ["sprop-parameter-sets"])))
    write("fuzz_sps", "h265-sprop", b"\x01" + records(sprops(
        caps["h265"]["sdp"], ["sprop-vps", "sprop-sps", "sprop-pps"])))
    # ffmpeg's libx264 and libx265 at another size, in-band (Annex B split at start codes).
    for codec, opt, sel in (("libx264", "h264", 0), ("libx265", "hevc", 1)):
        try:
            es = subprocess.run(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc=size=1280x720:rate=25", "-frames:v", "1", "-c:v", codec,
                 "-pix_fmt", "yuv420p", "-f", opt, "-"], capture_output=True, timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        nals = [n for n in re.split(b"\x00\x00\x00\x01|\x00\x00\x01", es) if n]
        params = [n for n in nals if (sel == 0 and n[0] & 0x1F in (7, 8)) or
                  (sel == 1 and (n[0] >> 1) & 0x3F in (32, 33, 34))]
        write("fuzz_sps", "%s-720p" % codec, bytes([sel]) + records(params))
    print("corpus written to", CORPUS)


if __name__ == "__main__":
    main()
