#!/usr/bin/python3
"""GStreamer's added latency on a load-server stream, measured as zrrtsp-dump --stats does: each
H.264 access unit that rtph264depay hands on (alignment=au) carries the server's send time in an
SEI; the difference to the wall clock at hand-off is one sample.

    bench/gst_latency.py URL tcp|udp SECONDS    prints one JSON line with latency_ms_p50/_p99
"""
import json
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

STAMP = b"ZRBENCH-LATENCY!"


def main():
    url, transport, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"rtspsrc name=src location={url} protocols={transport} latency=0 "
        "rtph264depay name=depay ! video/x-h264,stream-format=byte-stream,alignment=au ! "
        "fakesink name=sink signal-handoffs=true sync=false")
    src, depay = pipeline.get_by_name("src"), pipeline.get_by_name("depay")
    samples = []

    def on_pad(_, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        if "H264" in caps.to_string():
            pad.link(depay.get_static_pad("sink"))
        else:  # the audio track: taken and dropped
            sink = Gst.ElementFactory.make("fakesink")
            sink.set_property("sync", False)
            pipeline.add(sink)
            sink.sync_state_with_parent()
            pad.link(sink.get_static_pad("sink"))

    def on_handoff(_, buffer, __):
        now = time.time_ns() // 1000
        ok, info = buffer.map(Gst.MapFlags.READ)
        if not ok:
            return
        data = bytes(info.data[:256])
        buffer.unmap(info)
        at = data.find(STAMP)
        if at >= 0 and at + 32 <= len(data):
            try:
                samples.append(now - int(data[at + 16:at + 32], 16))
            except ValueError:
                pass

    src.connect("pad-added", on_pad)
    pipeline.get_by_name("sink").connect("handoff", on_handoff)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    out = {"frames": len(samples)}
    if samples:
        samples.sort()
        pick = lambda q: samples[int(q * (len(samples) - 1) + 0.5)] / 1000.0  # noqa: E731
        out["latency_ms_p50"] = round(pick(0.5), 3)
        out["latency_ms_p99"] = round(pick(0.99), 3)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
