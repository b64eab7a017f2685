#!/usr/bin/python3
"""Local RTSP server for tests and the demo, built on GStreamer's gst-rtsp-server.

Every mount is a live test pattern or test tone, built anew for each client (not shared), so
that several clients may PLAY at the same moment. Prints "READY port=<n>" on stdout once it
listens; logs go to stderr; SIGTERM or SIGINT stops it. --test-card (the demo's) replaces the
640x480 mounts' bouncing ball by a test card that a person can judge: colour bars drifting
sideways with the stream's running time over them, so that a frame out of place or a frozen
picture shows.

    rtsp_server.py [--port N] [--address A] [--auth basic|digest --user U --password P
                   [--auth-mounts /h264,/jpeg]] [--multicast] [--session-timeout S]
                   [--mount /name=LAUNCH-LINE ...] [--tls-cert PEM --tls-key PEM]
                   [--rtcp-log FILE [--rtcp-audio-late MS]]
"""

import argparse
import os
import signal
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO_640 = ("videotestsrc is-live=true pattern=ball ! "
             "video/x-raw,width=640,height=480,framerate=25/1 ! videoconvert ! ")
VIDEO_320 = ("videotestsrc is-live=true pattern=smpte ! "
             "video/x-raw,width=320,height=240,framerate=25/1 ! videoconvert ! ")
# The demo's picture: colour bars that move, and the running time in large figures.
CARD_640 = ("videotestsrc is-live=true pattern=smpte horizontal-speed=2 ! "
            "video/x-raw,width=640,height=480,framerate=25/1 ! "
            "timeoverlay halignment=center valignment=bottom font-desc=\"Sans Bold 36\" "
            "shaded-background=true ! videoconvert ! ")
H264 = (VIDEO_640 + "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
        "bitrate=1000 ! video/x-h264,profile=baseline ! "
        "rtph264pay name=pay0 pt=96 config-interval=1")
H265 = (VIDEO_640 + "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
        "bitrate=1000 ! rtph265pay name=pay0 pt=96 config-interval=1")
# RTP/JPEG carries 4:2:0 or 4:2:2 only; left free, videoconvert may pick a layout it refuses.
JPEG = (VIDEO_320 + "video/x-raw,format=I420 ! jpegenc quality=75 ! "
        "rtpjpegpay name=pay0 pt=26")


def tone(rate, channels, extra=""):
    return ("audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=%d ! "
            "audio/x-raw,rate=%d,channels=%d%s ! " % (rate // 50, rate, channels, extra))


def aac_encoder():
    # avenc_aac comes with gstreamer1.0-libav, voaacenc with gstreamer1.0-plugins-bad.
    for name in ("avenc_aac", "voaacenc"):
        if Gst.ElementFactory.find(name) is not None:
            return name
    return None


def aac(pay):
    enc = aac_encoder()
    if enc is None:
        return None
    # 1024 samples per AAC frame; the tone's buffer size is irrelevant to the encoder.
    return (tone(48000, 2) + "audioconvert ! audioresample ! %s bitrate=64000 ! "
            "rtpmp4gpay name=%s pt=97" % (enc, pay))


def mounts(card=False):
    h264, h265 = H264, H265
    if card:
        h264, h265 = (line.replace(VIDEO_640, CARD_640, 1) for line in (H264, H265))
    table = {
        "/h264": h264,
        "/h265": h265,
        "/jpeg": JPEG,
        "/pcma": tone(8000, 1) + "alawenc ! rtppcmapay name=pay0 pt=8",
        "/pcmu": tone(8000, 1) + "mulawenc ! rtppcmupay name=pay0 pt=0",
        # Payload types 104 and 105: the numbers cameras use for G.726-32 and G.726-40.
        "/g726": (tone(8000, 1, ",format=S16LE") +
                  "avenc_g726 bitrate=32000 ! rtpg726pay name=pay0 pt=104"),
        "/g726-40": (tone(8000, 1, ",format=S16LE") +
                     "avenc_g726 bitrate=40000 ! rtpg726pay name=pay0 pt=105"),
    }
    if aac("pay0") is not None:
        table["/aac"] = aac("pay0")
        table["/h264aac"] = h264 + " " + aac("pay1")
    return table


class MountAuth(GstRtspServer.RTSPAuth):
    """Asks for credentials (401) on the protected mounts and lets every other mount pass."""

    def __init__(self, protected):
        super().__init__()
        self.protected = protected

    def do_check(self, ctx, check):
        uri = ctx.uri
        if uri is not None and not self.is_protected(uri.abspath or "/"):
            return True
        return GstRtspServer.RTSPAuth.do_check(self, ctx, check)

    def is_protected(self, path):
        # A track's control URL (/h264/stream=0) belongs to its mount.
        return any(path == m or path.startswith(m + "/") for m in self.protected)


def log(text):
    sys.stderr.write("rtsp_server: %s\n" % text)
    sys.stderr.flush()


def main():
    ap = argparse.ArgumentParser(description="GStreamer RTSP test server")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--auth", choices=["basic", "digest"])
    ap.add_argument("--user", default="user")
    ap.add_argument("--password", default="pass")
    ap.add_argument("--auth-mounts", default="",
                    help="comma-separated mounts that require authentication (default: all)")
    ap.add_argument("--multicast", action="store_true",
                    help="mounts also offer UDP multicast from a 239.x address pool")
    ap.add_argument("--session-timeout", type=int, default=0,
                    help="RTSP session timeout in seconds (0: the server's default, 60)")
    ap.add_argument("--test-card", action="store_true",
                    help="the 640x480 mounts show moving colour bars with the running time")
    ap.add_argument("--mount", action="append", default=[],
                    help="extra mount: /name=gst-launch line with pay0 (and pay1...)")
    ap.add_argument("--tls-cert", help="serve RTSP over TLS (rtsps) with this certificate")
    ap.add_argument("--tls-key", help="the certificate's private key (PEM)")
    ap.add_argument("--rtcp-log", help="log RTP, RTCP and rtpbin's statistics (rtcp_watch.py)")
    ap.add_argument("--rtcp-audio-late", type=float, default=0,
                    help="with --rtcp-log: send G.711 audio this many ms late (rtcp_watch.py)")
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))

    table = mounts(args.test_card)
    for extra in args.mount:
        name, sep, launch = extra.partition("=")
        if not sep or not name.startswith("/"):
            ap.error("--mount needs /name=launch-line")
        table[name] = launch

    protected = set(table)
    if args.auth_mounts:
        protected = set(m.strip() for m in args.auth_mounts.split(",") if m.strip())

    auth = None
    if args.auth:
        auth = MountAuth(protected)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
    if args.tls_cert:
        # The server speaks TLS on every connection once its auth object holds a certificate.
        if auth is None:
            auth = MountAuth(set())
            server.set_auth(auth)
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.tls_cert, args.tls_key))

    pool = None
    if args.multicast:
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range("239.255.42.1", "239.255.42.254", 50000, 51000, 16)

    medias = set()
    watch = None
    if args.rtcp_log:
        from rtcp_watch import RtcpWatch
        watch = RtcpWatch(args.rtcp_log, args.rtcp_audio_late)

    def on_media(factory, media):
        medias.add(media)
        media.connect("unprepared", lambda m: medias.discard(m))

    points = server.get_mount_points()
    for name, launch in sorted(table.items()):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch("( " + launch + " )")
        # Debian's 1.22 can abort when several clients PLAY one shared live media at once.
        factory.set_shared(False)
        factory.set_latency(0)
        if watch is not None:
            factory.connect("media-configure", watch.on_media)
        if pool is not None:
            factory.connect("media-configure", on_media)
            factory.set_address_pool(pool)
            factory.set_bind_mcast_address(True)
            factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP | GstRtsp.RTSPLowerTrans.UDP_MCAST |
                                  GstRtsp.RTSPLowerTrans.TCP)
        if auth is not None:
            factory.add_role_from_structure(Gst.Structure.new_from_string(
                "user, media.factory.access=(boolean)true, "
                "media.factory.construct=(boolean)true"))
        points.add_factory(name, factory)

    if args.session_timeout > 0:
        def on_session(client, session):
            session.set_timeout(args.session_timeout)

        def on_client(srv, client):
            client.connect("new-session", on_session)

        server.connect("client-connected", on_client)

    if args.multicast:
        # The server binds each multicast group port itself (for RTCP) and without address
        # reuse, so a client on the same host could not bind it. Mark those sockets reusable
        # once SETUP has allocated them and before its reply leaves ("send-message" runs
        # inside the request's context; "setup-request" comes only after the reply).
        try:
            mcast_if = socket.inet_aton(args.address)
        except OSError:
            mcast_if = None

        def on_send(client, *_):
            for media in list(medias):
                for i in range(media.n_streams()):
                    stream = media.get_stream(i)
                    for sock in (stream.get_rtp_multicast_socket(Gio.SocketFamily.IPV4),
                                 stream.get_rtcp_multicast_socket(Gio.SocketFamily.IPV4)):
                        if sock is not None:
                            dup = socket.socket(fileno=os.dup(sock.get_fd()))
                            dup.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                            # Send from the listening address: with only "224.0.0.0/4 dev lo"
                            # routed, the kernel would otherwise give the packets the source
                            # 0.0.0.0, which a client rightly takes for someone else's.
                            if mcast_if is not None:
                                dup.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mcast_if)
                            dup.close()

        server.connect("client-connected",
                       lambda srv, client: client.connect("send-message", on_send))

    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        log("cannot listen on %s:%d" % (args.address, args.port))
        return 1

    def stop(*_):
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, stop)

    port = server.get_bound_port()
    log("listening on %s:%d, mounts %s%s" % (args.address, port, " ".join(sorted(table)),
                                            ", auth " + args.auth if args.auth else ""))
    sys.stdout.write("READY port=%d\n" % port)
    sys.stdout.flush()
    loop.run()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
