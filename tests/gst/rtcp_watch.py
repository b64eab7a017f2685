"""What GStreamer's RTSP server says about RTCP, for rtsp_server.py --rtcp-log FILE.

For each prepared media, one JSON object per line ("stream" is the stream's index, "mono"
CLOCK_MONOTONIC seconds):
  {"event":"rtp","stream":i,"ssrc":..,"seq":..,"ts":..,"marker":bool,"head":hex,"tail":hex}
      each packet as its payloader hands it on: the first 32 bytes of the payload (the start of
      an audio frame) and the last 16 (the end of a video frame)
  {"event":"sr","stream":i,"ssrc":..,"ntp":..,"rtp":..}  each sender report the session sends
  {"event":"rtcp_in","stream":i,"hex":..}               each RTCP packet the session receives
  {"event":"stats","stream":i,"sources":[{field: value}]}  every 500 ms: the "stats" of every
      source of the stream's session (rtpbin's own figures: have-rb, rb-packetslost...) and
      the CNAME of its SDES
"""

import json
import struct
import threading
import time

from gi.repository import GLib, Gst


class RtcpWatch:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1)
        self.lock = threading.Lock()
        self.sessions = []  # (stream index, session)
        GLib.timeout_add(500, self.dump_stats)

    def write(self, **record):
        record["mono"] = time.monotonic()
        with self.lock:
            self.out.write(json.dumps(record, sort_keys=True) + "\n")

    def on_media(self, factory, media):
        element = media.get_element()
        for i in range(8):
            pay = element.get_by_name("pay%d" % i)
            if pay is None:
                break
            pay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self.on_rtp, i)
        media.connect("prepared", self.on_prepared)

    def on_prepared(self, media):
        for i in range(media.n_streams()):
            session = media.get_stream(i).get_rtpsession()
            if session is None:
                continue
            self.sessions.append((i, session))
            session.connect("on-sending-rtcp", self.on_sending, i)
            session.connect("on-receiving-rtcp", self.on_receiving, i)

    def on_rtp(self, pad, info, stream):
        buf = info.get_buffer()
        data = buf.extract_dup(0, buf.get_size())
        if len(data) >= 12:
            b1, seq, ts, ssrc = struct.unpack_from("!xBHII", data, 0)
            payload = data[12 + 4 * (data[0] & 0x0F):]
            self.write(event="rtp", stream=stream, ssrc=ssrc, seq=seq, ts=ts,
                       marker=bool(b1 & 0x80), head=payload[:32].hex(),
                       tail=payload[-16:].hex())
        return Gst.PadProbeReturn.OK

    def on_sending(self, session, buf, early, stream):
        data = buf.extract_dup(0, buf.get_size())
        i = 0
        while i + 8 <= len(data):
            b0, pt, length = struct.unpack_from("!BBH", data, i)
            if pt == 200 and i + 28 <= len(data):
                ssrc, ntp, rtp = struct.unpack_from("!IQI", data, i + 4)
                self.write(event="sr", stream=stream, ssrc=ssrc, ntp=ntp, rtp=rtp)
            i += 4 + 4 * length
        return False

    def on_receiving(self, session, buf, stream):
        self.write(event="rtcp_in", stream=stream, hex=buf.extract_dup(0, buf.get_size()).hex())

    def dump_stats(self):
        for stream, session in list(self.sessions):
            sources = []
            for source in session.get_property("sources"):
                stats = source.get_property("stats")
                fields = {}
                for k in range(stats.n_fields()):
                    name = stats.nth_field_name(k)
                    value = stats.get_value(name)
                    if isinstance(value, (bool, int, float, str)):
                        fields[name] = value
                sdes = source.get_property("sdes")
                if sdes is not None and sdes.has_field("cname"):
                    fields["cname"] = sdes.get_value("cname")
                sources.append(fields)
            self.write(event="stats", stream=stream, sources=sources)
        return True
