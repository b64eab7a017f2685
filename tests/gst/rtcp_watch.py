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

With audio_late_ms (--rtcp-audio-late MS), the G.711 audio's RTP leaves that much late while its
timestamps and SRs stay where the audio belongs.
"""

import json
import struct
import threading
import time

from gi.repository import GLib, Gst


class RtcpWatch:
    def __init__(self, path, audio_late_ms=0):
        self.audio_late_ns = int(audio_late_ms * 1000000)
        self.hooked = set()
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

    def hook_sinks(self, pipeline):
        # The stream's sinks come with the first client's transport, after "prepared".
        it = pipeline.iterate_recurse()
        while True:
            ok, element = it.next()
            if ok != Gst.IteratorResult.OK:
                break
            factory = element.get_factory()
            if (factory is not None and factory.get_name() == "multiudpsink" and
                    element not in self.hooked):
                self.hooked.add(element)
                element.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.on_sink,
                                                         element)

    def on_sink(self, pad, info, sink):
        # The first packet tells the sink's role: the audio's RTP sink (G.711, payload types 0
        # and 8) renders late by ts-offset, after rtpbin has made its SRs from the timestamps.
        data = info.get_buffer().extract_dup(0, 2)
        if len(data) == 2 and data[1] & 0x7F in (0, 8):
            sink.set_property("ts-offset", self.audio_late_ns)
        return Gst.PadProbeReturn.REMOVE

    def on_rtp(self, pad, info, stream):
        if self.audio_late_ns and stream == 1 and not self.hooked:
            pipeline = pad.get_parent_element().get_parent().get_parent()
            if pipeline is not None:
                self.hook_sinks(pipeline)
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
