#!/usr/bin/python3
"""A small RTSP server on loopback that logs the RTCP its clients send.

It serves one mount of two tracks: H.264 video (a real clip, encoded by ffmpeg at start-up,
looped) and G.711 A-law audio (8 kHz, 20 ms packets), over UDP unicast, TCP interleaved (also
inside an HTTP tunnel: GET and POST with one x-sessioncookie) and UDP multicast, to any number
of clients at once. Each PLAY starts the client's own stream: its own
SSRCs, its own random RTP bases, and sender reports on each track with one NTP/RTP mapping.

Every access unit carries an SEI (user data unregistered, UUID "ZrRtcpFrameMark!") whose text
"v<ts>" names the RTP timestamp of its frame, and every audio packet begins with "a<ts>": a client
that delivers a frame tells which instant it is. The log says, per stream, where each track's
RTP timestamps lie on the server's clock (local) and on the camera's clock (local + --ntp-offset,
which is what the SRs carry).

Log (--log FILE, one JSON object per line, "mono" CLOCK_MONOTONIC seconds, "wall" Unix seconds):
  {"event":"play","client":C,"session":S,"transport":T,"mono":..,"wall":..,"tracks":[{"media":
   "video"|"audio","ssrc":..,"rtp_base":..,"rate":..,"local_base":..,"camera_base":..,
   "client_ports":[a,b],"server_ports":[c,d],"channels":[e,f]}]}
      local_base/camera_base: Unix seconds of rtp_base on the two clocks.
  {"event":"rtcp","client":C,"transport":T (udp, tcp, tunnel, multicast),"media":M,
   "port":P|"channel":N,"peer":[addr,port],
   "mono":..,"wall":..,"length":n,"hex":"..","packets":[{"type":"RR"|"SR"|"SDES"|"BYE"|..,
   "ssrc":..,"blocks":[{"ssrc":..,"fraction_lost":..,"cumulative_lost":..,"highest_seq":..,
   "jitter":..,"lsr":..,"dlsr":..}],"chunks":[{"ssrc":..,"cname":".."}],"sources":[..]}],
   "malformed":bool}
  {"event":"rtp","client":C,"transport":T,"media":M,"port":P|"channel":N,"peer":[..],"mono":..,
   "length":n,"pt":..,"ssrc":..,"seq":..}
      any datagram or even-channel frame from a client that is not RTCP
  {"event":"media","client":C,"media":M,"mono":..}  the first media packet sent to a client's track
  {"event":"sr","client":C,"media":M,"mono":..,"ntp":..,"rtp":..}  each sender report sent
  {"event":"gap","client":C,"first_seq":..,"count":N}  video packets left out on purpose
  {"event":"bye","client":C,"media":[M..],"mono":..}  BYE sent for those sources, which stop
  {"event":"teardown","client":C,"mono":..}

Prints "READY port=<n>" on stdout once it listens. SIGTERM stops it.

    rtcp_server.py [--port N] [--address A] --log FILE [--gap AT:N] [--duplicate AT:N]
                   [--swap AT] [--audio-late MS]
                   [--bye-after S [--bye-only video|audio]] [--ntp-offset S]
                   [--multicast GROUP] [--firewall]
                   [--sr-interval S] [--first-sr S] [--ntp-jump AT:S] [--video-seq N]
                   [--clip FILE.h264] [--size WxH] [--bitrate B]
"""

import argparse
import base64
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

NTP_UNIX = 2208988800
SEI_UUID = b"ZrRtcpFrameMark!"
VIDEO_PT = 96
AUDIO_PT = 8
FPS = 25
MTU = 1400
AUDIO_SAMPLES = 160  # 20 ms at 8 kHz


def log(text):
    sys.stderr.write("rtcp_server: %s\n" % text)
    sys.stderr.flush()


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def write(self, **record):
        record.setdefault("mono", time.monotonic())
        with self.lock:
            self.out.write(json.dumps(record, sort_keys=True) + "\n")


# ---- the clip ---------------------------------------------------------------------------------

def split_annexb(data):
    units, i, n = [], 0, len(data)
    starts = []
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        unit = data[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        if unit:
            units.append(unit)
    return units


def load_clip(path, size, bitrate, frames):
    """Access units of an H.264 clip (no B-frames, an IDR every second, SPS/PPS on each)."""
    if path is None:
        tmp = tempfile.mkdtemp(prefix="rtcp_server.")
        path = os.path.join(tmp, "clip.h264")
        cmd = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=%s:rate=%d" % (size, FPS), "-frames:v", str(frames),
               "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", str(FPS),
               "-b:v", bitrate, "-x264-params", "aud=1:repeat-headers=1", "-f", "h264", path]
        subprocess.run(cmd, check=True)
    with open(path, "rb") as f:
        units = split_annexb(f.read())
    aus, sps, pps = [], None, None
    for u in units:
        t = u[0] & 0x1F
        if t == 9:
            aus.append([])
            continue
        if not aus:
            aus.append([])
        if t == 7 and sps is None:
            sps = u
        if t == 8 and pps is None:
            pps = u
        aus[-1].append(u)
    aus = [a for a in aus if a]
    return aus, sps, pps


def sei_mark(ts):
    # user_data_unregistered (payload type 5): the UUID, then ASCII; no zero bytes, so no
    # emulation prevention is needed.
    text = b"v%08x" % ts
    payload = SEI_UUID + text
    return bytes([0x06, 0x05, len(payload)]) + payload + b"\x80"


# ---- RTP and RTCP -----------------------------------------------------------------------------

def rtp_header(pt, seq, ts, ssrc, marker):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF,
                       ts & 0xFFFFFFFF, ssrc)


def packetize_h264(nals, mtu=MTU):
    """Payloads of one access unit: single NAL units, FU-A for the large ones."""
    out = []
    for nal in nals:
        if len(nal) <= mtu:
            out.append(nal)
            continue
        head, body = nal[0], nal[1:]
        indicator = (head & 0xE0) | 28
        first = True
        while body:
            chunk, body = body[:mtu - 2], body[mtu - 2:]
            fu = (head & 0x1F) | (0x80 if first else 0) | (0x40 if not body else 0)
            out.append(bytes([indicator, fu]) + chunk)
            first = False
    return out


def ntp_of(unix):
    seconds = int(unix)
    frac = int((unix - seconds) * (1 << 32)) & 0xFFFFFFFF
    return ((seconds + NTP_UNIX) << 32) | frac


def build_sr(ssrc, ntp, rtp, packets, octets):
    return struct.pack("!BBHIQIII", 0x80, 200, 6, ssrc, ntp, rtp & 0xFFFFFFFF, packets, octets)


def build_sdes(ssrc, cname):
    item = bytes([1, len(cname)]) + cname
    chunk = struct.pack("!I", ssrc) + item + b"\x00"
    chunk += b"\x00" * ((4 - len(chunk) % 4) % 4)
    return struct.pack("!BBH", 0x81, 202, len(chunk) // 4) + chunk


def build_bye(ssrc):
    return struct.pack("!BBHI", 0x81, 203, 1, ssrc)


def parse_rtcp(data):
    """The packets of a compound RTCP datagram; malformed when one runs past the end."""
    packets, i, malformed = [], 0, False
    while i + 4 <= len(data):
        b0, pt, length = struct.unpack_from("!BBH", data, i)
        end = i + 4 + length * 4
        if b0 >> 6 != 2 or end > len(data):
            malformed = True
            break
        count = b0 & 0x1F
        body = data[i + 4:end]
        if b0 & 0x20 and body:
            body = body[:len(body) - body[-1]]
        p = {"type": {200: "SR", 201: "RR", 202: "SDES", 203: "BYE", 204: "APP"}.get(pt, str(pt))}
        if pt in (200, 201) and len(body) >= 4:
            p["ssrc"] = struct.unpack_from("!I", body, 0)[0]
            off = 4
            if pt == 200 and len(body) >= 24:
                ntp, rtp, pc, oc = struct.unpack_from("!QIII", body, 4)
                p.update(ntp=ntp, rtp=rtp, packets=pc, octets=oc)
                off = 24
            blocks = []
            for _ in range(count):
                if off + 24 > len(body):
                    malformed = True
                    break
                ssrc, lost, ext, jitter, lsr, dlsr = struct.unpack_from("!IIIIII", body, off)
                cumulative = lost & 0xFFFFFF
                if cumulative & 0x800000:
                    cumulative -= 1 << 24
                blocks.append({"ssrc": ssrc, "fraction_lost": lost >> 24,
                               "cumulative_lost": cumulative, "highest_seq": ext,
                               "jitter": jitter, "lsr": lsr, "dlsr": dlsr})
                off += 24
            p["blocks"] = blocks
        elif pt == 202:
            chunks, off = [], 0
            for _ in range(count):
                if off + 4 > len(body):
                    break
                c = {"ssrc": struct.unpack_from("!I", body, off)[0]}
                off += 4
                while off < len(body) and body[off] != 0:
                    if off + 2 > len(body) or off + 2 + body[off + 1] > len(body):
                        malformed = True
                        off = len(body)
                        break
                    kind, n = body[off], body[off + 1]
                    if kind == 1:
                        c["cname"] = body[off + 2:off + 2 + n].decode("latin-1")
                    off += 2 + n
                off = (off + 4) & ~3  # the end item and the padding to the boundary
                chunks.append(c)
            p["chunks"] = chunks
        elif pt == 203:
            p["sources"] = [struct.unpack_from("!I", body, 4 * k)[0]
                            for k in range(count) if 4 * k + 4 <= len(body)]
        packets.append(p)
        i = end
    if i != len(data):
        malformed = True
    return packets, malformed


def is_rtcp(data):
    return len(data) >= 2 and data[0] >> 6 == 2 and 200 <= data[1] <= 206


# ---- sessions ---------------------------------------------------------------------------------

class Track:
    video_seq = None  # --video-seq
    def __init__(self, media):
        self.media = media
        self.rate = 90000 if media == "video" else 8000
        self.pt = VIDEO_PT if media == "video" else AUDIO_PT
        self.ssrc = random.randint(1, 0xFFFFFFFF)
        self.seq = random.randint(0, 0xFFFF)
        if media == "video" and Track.video_seq is not None:
            self.seq = Track.video_seq
        self.rtp_base = random.randint(0, 0xFFFFFFFF)
        self.packets = 0
        self.octets = 0
        self.mode = None  # "udp", "tcp", "multicast"
        self.client_ports = None
        self.server_ports = None
        self.channels = None
        self.rtp_sock = None
        self.rtcp_sock = None
        self.rtp_dest = None
        self.rtcp_dest = None
        self.rtp_open = True   # with --firewall: only once the client's RTP came in
        self.rtcp_open = True
        self.sent_media = False


class Session:
    def __init__(self, server, conn):
        self.server = server
        self.conn = conn
        self.id = "%08X" % random.randint(0x10000000, 0xFFFFFFFF)
        self.tracks = {}
        self.stop = threading.Event()
        self.thread = None


class Server:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.aus, self.sps, self.pps = load_clip(args.clip, args.size, args.bitrate, 10 * FPS)
        self.lock = threading.Lock()
        self.udp = {}  # socket -> (session, track, "rtp"|"rtcp")
        self.wake_r, self.wake_w = os.pipe()
        self.sessions = []
        self.tunnels = {}  # x-sessioncookie -> the tunnel's GET connection
        self.next_client = 0
        self.mcast_rtcp = {}  # media -> socket listening on the group's RTCP port
        self.mcast_send = None
        self.mcast_session = None
        if args.multicast:
            self.open_multicast()

    # -- UDP plumbing

    def open_pair(self):
        for _ in range(50):
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.bind((self.args.address, 0))
            port = rtp.getsockname()[1]
            if port % 2 == 0 and port < 65535:
                rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    rtcp.bind((self.args.address, port + 1))
                    return rtp, rtcp
                except OSError:
                    rtcp.close()
            rtp.close()
        raise OSError("no free port pair")

    def watch(self, sock, session, track, kind):
        with self.lock:
            self.udp[sock] = (session, track, kind)
        os.write(self.wake_w, b"x")

    def unwatch(self, sock):
        with self.lock:
            self.udp.pop(sock, None)
        os.write(self.wake_w, b"x")

    def mcast_ports(self, media):
        base = self.args.multicast_port + (0 if media == "video" else 2)
        return base, base + 1

    def open_multicast(self):
        group = socket.inet_aton(self.args.multicast)
        iface = socket.inet_aton(self.args.address)
        for media in ("video", "audio"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("", self.mcast_ports(media)[1]))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group + iface)
            self.mcast_rtcp[media] = s
            self.watch(s, None, media, "rtcp")
        self.mcast_send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.mcast_send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, iface)
        self.mcast_send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.mcast_send.bind((self.args.address, 0))

    def udp_loop(self):
        while True:
            with self.lock:
                socks = list(self.udp)
            try:
                ready, _, _ = select.select(socks + [self.wake_r], [], [], 1.0)
            except (OSError, ValueError):
                continue  # a socket closed under us; the next round has the new set
            for s in ready:
                if s == self.wake_r:
                    os.read(self.wake_r, 4096)
                    continue
                try:
                    data, peer = s.recvfrom(65536)
                except OSError:
                    continue
                with self.lock:
                    entry = self.udp.get(s)
                if entry is None:
                    continue
                session, track, kind = entry
                if session is None:  # the multicast group's RTCP port
                    if self.mcast_send is not None and peer == self.mcast_send.getsockname():
                        continue  # our own sender reports, looped back
                    session = self.mcast_session
                    track = session.tracks.get(track) if session is not None else None
                    self.on_client_datagram(session, track, "multicast", kind, data, peer,
                                            port=s.getsockname()[1])
                    continue
                if kind == "rtp":
                    track.rtp_open = True
                else:
                    track.rtcp_open = True
                self.on_client_datagram(session, track, "udp", kind, data, peer,
                                        port=s.getsockname()[1])

    def on_client_datagram(self, session, track, transport, kind, data, peer, port=None,
                           channel=None):
        client = session.client if session is not None else -1
        media = track.media if track is not None else None
        where = {"port": port} if channel is None else {"channel": channel}
        if is_rtcp(data):
            packets, malformed = parse_rtcp(data)
            self.log.write(event="rtcp", client=client, transport=transport, media=media,
                           socket=kind, peer=list(peer) if peer else None, wall=time.time(),
                           length=len(data), hex=data.hex(), packets=packets,
                           malformed=malformed, **where)
        else:
            pt = data[1] & 0x7F if len(data) >= 2 else None
            seq = struct.unpack_from("!H", data, 2)[0] if len(data) >= 4 else None
            ssrc = struct.unpack_from("!I", data, 8)[0] if len(data) >= 12 else None
            self.log.write(event="rtp", client=client, transport=transport, media=media,
                           socket=kind, peer=list(peer) if peer else None, wall=time.time(),
                           length=len(data), pt=pt, seq=seq, ssrc=ssrc, **where)

    # -- sending

    def send(self, session, track, payload, rtcp):
        if track.mode == "tcp":
            channel = track.channels[1 if rtcp else 0]
            frame = struct.pack("!BBH", 0x24, channel, len(payload)) + payload
            return session.conn.send_locked(frame)
        try:
            if track.mode == "udp":
                if rtcp and (track.rtcp_open or not self.args.firewall):
                    track.rtcp_sock.sendto(payload, track.rtcp_dest)
                elif not rtcp and (track.rtp_open or not self.args.firewall):
                    track.rtp_sock.sendto(payload, track.rtp_dest)
                else:
                    return False
                return True
            if track.mode == "multicast":
                port = self.mcast_ports(track.media)[1 if rtcp else 0]
                self.mcast_send.sendto(payload, (self.args.multicast, port))
                return True
        except OSError:
            pass  # the session is closing
        return False

    def build_rtp(self, track, payload, ts, marker):
        packet = rtp_header(track.pt, track.seq, ts, track.ssrc, marker) + payload
        track.seq = (track.seq + 1) & 0xFFFF
        return packet

    def send_packet(self, session, track, packet, payload_length):
        if self.send(session, track, packet, False):
            track.packets += 1
            track.octets += payload_length
            if not track.sent_media:
                track.sent_media = True
                self.log.write(event="media", client=session.client, media=track.media)

    def send_rtp(self, session, track, payload, ts, marker):
        self.send_packet(session, track, self.build_rtp(track, payload, ts, marker), len(payload))

    def stream(self, session, mono0, wall0):
        args = self.args
        video = session.tracks.get("video")
        audio = session.tracks.get("audio")
        late = args.audio_late / 1000.0
        jump_at, jump = args.ntp_jump
        gap_at, gap_n = args.gap
        frame_i = 0
        audio_j = 0
        video_packets = 0
        next_sr = mono0 + args.first_sr
        held = None
        said_bye = False
        cname = b"rtcp-server@127.0.0.1"

        def rtp_at(track, t):
            return (track.rtp_base + int(round((t - mono0) * track.rate))) & 0xFFFFFFFF

        def ntp_at(t):
            offset = args.ntp_offset + (jump if jump and t - mono0 >= jump_at else 0)
            return ntp_of(wall0 + (t - mono0) + offset)

        while not session.stop.is_set():
            now = time.monotonic()
            if args.bye_after > 0 and now - mono0 >= args.bye_after and not said_bye:
                leaving = [t for m, t in session.tracks.items()
                           if args.bye_only is None or m == args.bye_only]
                for track in leaving:
                    ntp = ntp_at(now)
                    self.send(session, track,
                              build_sr(track.ssrc, ntp, rtp_at(track, now), track.packets,
                                       track.octets) + build_bye(track.ssrc), True)
                self.log.write(event="bye", client=session.client,
                               media=[t.media for t in leaving])
                if len(leaving) == len(session.tracks):
                    return
                said_bye = True
                # The sources that left send nothing more; the others go on.
                if video in leaving:
                    video = None
                if audio in leaving:
                    audio = None
            if now >= next_sr:
                for track in [t for t in (video, audio) if t is not None]:
                    ntp = ntp_at(now)
                    rtp = rtp_at(track, now)
                    sent = self.send(session, track,
                                     build_sr(track.ssrc, ntp, rtp, track.packets, track.octets) +
                                     build_sdes(track.ssrc, cname), True)
                    if sent:
                        self.log.write(event="sr", client=session.client, media=track.media,
                                       ntp=ntp, rtp=rtp)
                next_sr += args.sr_interval
            due_video = mono0 + frame_i / FPS if video is not None else float("inf")
            due_audio = (mono0 + audio_j * AUDIO_SAMPLES / 8000.0 + late
                         if audio is not None else float("inf"))
            if now >= due_video:
                au = self.aus[frame_i % len(self.aus)]
                ts = (video.rtp_base + frame_i * (90000 // FPS)) & 0xFFFFFFFF
                nals = list(au)
                # The mark goes before the first slice.
                first_slice = next(k for k, n in enumerate(nals) if n[0] & 0x1F in (1, 5))
                nals.insert(first_slice, sei_mark(ts))
                payloads = packetize_h264(nals)
                for k, p in enumerate(payloads):
                    index = video_packets
                    video_packets += 1
                    if gap_n > 0 and gap_at <= index < gap_at + gap_n:
                        if index == gap_at:
                            self.log.write(event="gap", client=session.client,
                                           first_seq=video.seq, count=gap_n)
                        video.seq = (video.seq + 1) & 0xFFFF
                        continue
                    marker = k == len(payloads) - 1
                    dup_at, dup_n = args.duplicate
                    if args.swap >= 0 and index == args.swap:
                        held = self.build_rtp(video, p, ts, marker)  # goes after the next one
                        continue
                    packet = self.build_rtp(video, p, ts, marker)
                    self.send_packet(session, video, packet, len(p))
                    if held is not None:
                        self.send_packet(session, video, held, len(held) - 12)
                        held = None
                    if dup_n > 0 and dup_at <= index < dup_at + dup_n:
                        self.send_packet(session, video, packet, len(p))
                frame_i += 1
                continue
            if now >= due_audio:
                ts = (audio.rtp_base + audio_j * AUDIO_SAMPLES) & 0xFFFFFFFF
                mark = b"a%08x" % ts
                self.send_rtp(session, audio, mark + b"\xd5" * (AUDIO_SAMPLES - len(mark)), ts,
                              False)
                audio_j += 1
                continue
            wait = min(due_video, due_audio, next_sr) - time.monotonic()
            if wait > 0:
                session.stop.wait(min(wait, 0.05))

    def play(self, session):
        if session.thread is not None:
            return
        mono0, wall0 = time.monotonic(), time.time()
        tracks = []
        for track in session.tracks.values():
            local = wall0
            tracks.append({"media": track.media, "ssrc": track.ssrc, "rtp_base": track.rtp_base,
                           "rate": track.rate, "local_base": local,
                           "camera_base": local + self.args.ntp_offset,
                           "client_ports": track.client_ports, "server_ports": track.server_ports,
                           "channels": track.channels, "mode": track.mode})
        mode = next(iter(session.tracks.values())).mode if session.tracks else None
        self.log.write(event="play", client=session.client, session=session.id, transport=mode,
                       wall=wall0, tracks=tracks)
        if mode == "multicast":
            self.mcast_session = session
        session.thread = threading.Thread(target=self.stream, args=(session, mono0, wall0),
                                          daemon=True)
        session.thread.start()

    def close_session(self, session):
        session.stop.set()
        if session.thread is not None and session.thread is not threading.current_thread():
            session.thread.join(2)
        for track in session.tracks.values():
            for s in (track.rtp_sock, track.rtcp_sock):
                if s is not None:
                    self.unwatch(s)
                    s.close()
        if self.mcast_session is session:
            self.mcast_session = None


class Connection:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.send_lock = threading.Lock()
        self.session = None
        with server.lock:
            self.client = server.next_client
            server.next_client += 1

    def send_locked(self, data):
        with self.send_lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def reply(self, cseq, code, reason, headers=(), body=b""):
        head = "RTSP/1.0 %d %s\r\nCSeq: %s\r\n" % (code, reason, cseq)
        for h in headers:
            head += h + "\r\n"
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.send_locked(head.encode() + b"\r\n" + body)

    def base_url(self, url):
        path = url.split("://", 1)[-1]
        path = path[path.find("/"):] if "/" in path else "/"
        mount = path.split("/trackID=")[0].rstrip("/")
        host, port = self.sock.getsockname()
        return "rtsp://%s:%d%s/" % (host, port, mount)

    def sdp(self):
        args = self.server.args
        sprop = b"%s,%s" % (base64.b64encode(self.server.sps), base64.b64encode(self.server.pps))
        profile = self.server.sps[1:4].hex()
        conn = "IN IP4 %s/1" % args.multicast if args.multicast else "IN IP4 0.0.0.0"
        return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=RTCP test\r\nc=%s\r\nt=0 0\r\n"
                "a=control:*\r\na=range:npt=0-\r\n"
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s\r\n"
                "a=control:trackID=0\r\n"
                "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n"
                % (conn, profile, sprop.decode())).encode()

    def setup(self, url, transport):
        server = self.server
        if self.session is None:
            self.session = Session(server, self)
            self.session.client = self.client
            server.sessions.append(self.session)
        media = "audio" if "trackID=1" in url else "video"
        track = Track(media)
        self.session.tracks[media] = track
        parts = [p.strip() for p in transport.split(";")]
        fields = dict(p.split("=", 1) for p in parts if "=" in p)
        ssrc = "ssrc=%08X" % track.ssrc
        if "interleaved" in fields:
            a, _, b = fields["interleaved"].partition("-")
            track.mode = "tcp"
            track.channels = [int(a), int(b or int(a) + 1)]
            return "RTP/AVP/TCP;unicast;interleaved=%d-%d;%s" % (track.channels[0],
                                                                 track.channels[1], ssrc)
        if "multicast" in parts:
            if not server.args.multicast:
                return None
            track.mode = "multicast"
            rtp, rtcp = server.mcast_ports(media)
            track.server_ports = [rtp, rtcp]
            return "RTP/AVP;multicast;destination=%s;port=%d-%d;ttl=1;%s" % (
                server.args.multicast, rtp, rtcp, ssrc)
        if "client_port" not in fields:
            return None
        a, _, b = fields["client_port"].partition("-")
        track.mode = "udp"
        track.client_ports = [int(a), int(b or int(a) + 1)]
        host = self.sock.getpeername()[0]
        track.rtp_dest = (host, track.client_ports[0])
        track.rtcp_dest = (host, track.client_ports[1])
        track.rtp_sock, track.rtcp_sock = server.open_pair()
        track.server_ports = [track.rtp_sock.getsockname()[1], track.rtcp_sock.getsockname()[1]]
        if server.args.firewall:
            track.rtp_open = track.rtcp_open = False
        server.watch(track.rtp_sock, self.session, track, "rtp")
        server.watch(track.rtcp_sock, self.session, track, "rtcp")
        return "RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d;%s" % (
            track.client_ports[0], track.client_ports[1], track.server_ports[0],
            track.server_ports[1], ssrc)

    def on_request(self, head):
        lines = head.decode("latin-1").split("\r\n")
        method, url, _ = (lines[0].split(" ") + ["", ""])[:3]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        cseq = headers.get("cseq", "0")
        session_header = ("Session: %s;timeout=60" % self.session.id) if self.session else None
        if method == "OPTIONS":
            self.reply(cseq, 200, "OK", ["Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, "
                                         "GET_PARAMETER, SET_PARAMETER"])
        elif method == "DESCRIBE":
            self.reply(cseq, 200, "OK", ["Content-Type: application/sdp",
                                         "Content-Base: " + self.base_url(url)], self.sdp())
        elif method == "SETUP":
            value = self.setup(url, headers.get("transport", ""))
            if value is None:
                self.reply(cseq, 461, "Unsupported Transport")
            else:
                self.reply(cseq, 200, "OK", ["Session: %s;timeout=60" % self.session.id,
                                             "Transport: " + value])
        elif method == "PLAY":
            if self.session is None:
                self.reply(cseq, 455, "Method Not Valid In This State")
                return
            info = ",".join("url=%strackID=%d;seq=%d;rtptime=%d" % (
                self.base_url(url), 0 if m == "video" else 1, t.seq, t.rtp_base)
                for m, t in sorted(self.session.tracks.items(), reverse=True))
            if any(t.mode == "multicast" for t in self.session.tracks.values()):
                # The group's reports that follow the reply belong to this session.
                self.server.mcast_session = self.session
            self.reply(cseq, 200, "OK", [session_header, "Range: npt=0.000-", "RTP-Info: " + info])
            self.server.play(self.session)
        elif method == "TEARDOWN":
            self.reply(cseq, 200, "OK", [session_header] if session_header else [])
            if self.session is not None:
                self.server.log.write(event="teardown", client=self.client)
                self.server.close_session(self.session)
                self.session = None
        elif method in ("GET_PARAMETER", "SET_PARAMETER"):
            self.reply(cseq, 200, "OK", [session_header] if session_header else [])
        else:
            self.reply(cseq, 501, "Not Implemented")

    def feed(self, data):
        """Bytes from the client: requests, and '$' frames of RTP or RTCP."""
        self.buf += data
        buf = self.buf
        while buf:
            if buf[0] == 0x24:  # an interleaved frame from the client
                if len(buf) < 4:
                    break
                channel, length = buf[1], struct.unpack_from("!H", buf, 2)[0]
                if len(buf) < 4 + length:
                    break
                payload, buf = buf[4:4 + length], buf[4 + length:]
                track = None
                if self.session is not None:
                    for t in self.session.tracks.values():
                        if t.channels and channel in t.channels:
                            track = t
                self.server.on_client_datagram(
                    self.session, track, self.kind, "rtcp" if channel % 2 else "rtp",
                    payload, None, channel=channel)
                continue
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                break
            head, rest = buf[:end], buf[end + 4:]
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if len(rest) < length:
                break
            buf = rest[length:]
            self.on_request(head)
        self.buf = buf

    def tunnel_head(self):
        """An HTTP tunnel's GET or POST head at the start of the connection: (method, cookie,
        the bytes after it), None for RTSP, or False while the head is incomplete."""
        if not (self.buf.startswith(b"GET ") or self.buf.startswith(b"POST ")):
            return None
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = self.buf[:end].decode("latin-1")
        cookie = None
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "x-sessioncookie":
                cookie = value.strip()
        return head.split(" ", 1)[0], cookie, self.buf[end + 4:]

    @staticmethod
    def feed_base64(tunnel, text):
        """Decodes a POST body into the GET's connection, four characters at a time: a client
        encodes each message alone, so padding comes in the middle of the body. The rest."""
        text = b"".join(text.split())
        n = len(text) // 4 * 4
        tunnel.feed(b"".join(base64.b64decode(text[i:i + 4]) for i in range(0, n, 4)))
        return text[n:]

    def run(self):
        self.buf = b""
        self.kind = "tcp"
        tunnel = None  # the GET connection a POST feeds
        pending = b""  # base64 not yet decoded
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                if tunnel is not None:
                    pending = self.feed_base64(tunnel, pending + data)
                    continue
                if self.kind == "tcp" and not self.buf and not self.session:
                    self.buf = data
                    head = self.tunnel_head()
                    while head is False:
                        more = self.sock.recv(65536)
                        if not more:
                            return
                        self.buf += more
                        head = self.tunnel_head()
                    self.buf, data = b"", self.buf
                    if head is not None:
                        method, cookie, rest = head
                        if method == "GET":
                            # Replies and media go out here; requests come on the POST.
                            self.kind = "tunnel"
                            with self.server.lock:
                                self.server.tunnels[cookie] = self
                            self.send_locked(b"HTTP/1.0 200 OK\r\nServer: rtcp-server\r\n"
                                             b"Connection: close\r\nCache-Control: no-store\r\n"
                                             b"Pragma: no-cache\r\nContent-Type: "
                                             b"application/x-rtsp-tunnelled\r\n\r\n")
                            continue
                        with self.server.lock:
                            tunnel = self.server.tunnels.get(cookie)
                        if tunnel is None:
                            break
                        pending = self.feed_base64(tunnel, rest)
                        continue
                self.feed(data)
        except (OSError, ValueError):
            pass
        finally:
            if self.session is not None:
                self.server.close_session(self.session)
            self.sock.close()


def main():
    ap = argparse.ArgumentParser(description="RTSP server that logs the RTCP it receives")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--log", required=True)
    ap.add_argument("--clip", help="H.264 Annex B clip (default: encoded at start-up)")
    ap.add_argument("--size", default="640x360")
    ap.add_argument("--bitrate", default="1500k")
    ap.add_argument("--gap", default="0:0",
                    help="AT:N leaves out N video packets from the AT-th on (counted from 0)")
    ap.add_argument("--duplicate", default="0:0",
                    help="AT:N sends the AT-th to the (AT+N-1)-th video packets twice")
    ap.add_argument("--swap", type=int, default=-1,
                    help="sends the AT-th video packet after the next one")
    ap.add_argument("--audio-late", type=float, default=0.0,
                    help="send each audio packet this many ms after its instant")
    ap.add_argument("--bye-after", type=float, default=0.0,
                    help="after this many seconds of PLAY, BYE for every source and stop")
    ap.add_argument("--bye-only", choices=["video", "audio"],
                    help="the BYE is that track's alone; the other goes on")
    ap.add_argument("--ntp-offset", type=float, default=0.0,
                    help="the camera's clock minus the local clock, in seconds")
    ap.add_argument("--sr-interval", type=float, default=1.0)
    ap.add_argument("--first-sr", type=float, default=0.0,
                    help="seconds after PLAY before the first sender report")
    ap.add_argument("--ntp-jump", default="0:0",
                    help="AT:S: from AT seconds after PLAY on, the SRs' clock is S seconds on")
    ap.add_argument("--video-seq", type=int, help="first video sequence number")
    ap.add_argument("--multicast", help="group to offer for multicast SETUP")
    ap.add_argument("--multicast-port", type=int, default=5002,
                    help="video RTP port of the group; audio takes the next pair")
    ap.add_argument("--firewall", action="store_true",
                    help="send a UDP client nothing on a socket before it sent something there")
    args = ap.parse_args()
    a, _, n = args.gap.partition(":")
    args.gap = (int(a), int(n or 0))
    a, _, n = args.duplicate.partition(":")
    args.duplicate = (int(a), int(n or 0))
    a, _, n = args.ntp_jump.partition(":")
    args.ntp_jump = (float(a), float(n or 0))
    Track.video_seq = args.video_seq

    server = Server(args)
    threading.Thread(target=server.udp_loop, daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdout.write("READY port=%d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    log("listening on %s:%d" % listener.getsockname())
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(server, sock).run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
