// Fuzz harnesses: each takes one input and drives one entry point of the module with it. The
// libFuzzer targets in fuzz/ call them, and the regression test replays saved inputs through the
// very same functions, so a crash found by a fuzzer is reproduced by the test build.
//
// Every harness is self-contained: it builds the objects it needs, feeds the input and destroys
// everything again, so one input never depends on another. Nothing leaves the host: the control
// connection is one end of a socketpair, and the "multicast" token is masked out of the input
// unless the process runs in a network namespace of its own whose only interface is lo (fuzz/run
// runs the fuzzers in one), where joining a group cannot reach a real network.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace zrfuzz {

// Codec of an RTP harness: the depacketizer that the SDP of the harness creates.
enum class Codec { H264, H265, JPEG, G711, G726, AAC };

// Control-connection receive path. Byte 0 chooses the session state, the transport mode, the
// tracks present beforehand and whether a tunnel POST connection exists; bytes 1-2 seed the split
// of the rest into receives. The rest is what the server sends: replies and '$' frames.
int RunRtspRecv(const uint8_t* data, size_t size);

// DESCRIBE reply. Byte 0 chooses the URL and the transport mode; the rest is the SDP body, sent
// under a head whose Content-Length matches it.
int RunDescribe(const uint8_t* data, size_t size);

// Transport value of a SETUP reply. Byte 0 chooses the track and the mode of the SETUP request
// that came before; the rest is the value.
int RunTransport(const uint8_t* data, size_t size);

// RTP packets into a depacketizer made by the factory from a small SDP of that codec. Byte 0
// chooses the SDP variant and whether the harness forces the track's payload type and SSRC onto
// every packet; the rest is a sequence of packets, each preceded by its 16-bit big-endian length.
int RunRtp(Codec codec, const uint8_t* data, size_t size);

// The input text as the fmtp parameters of an H.264, an H.265 and an AAC track.
int RunFmtp(const uint8_t* data, size_t size);

// The input text as a stream URL: CZrUrl, and the playback range and control URL of a track
// created under that URL.
int RunUrl(const uint8_t* data, size_t size);

// Parameter sets into the codec heads. Byte 0 chooses H.264 or H.265; the rest is a sequence of
// NAL units, each preceded by its 16-bit big-endian length and starting with its NAL header.
int RunSps(const uint8_t* data, size_t size);

// RTCP as a track reads it: the pure reader (the compound walk, SR and RR with their blocks,
// SDES, BYE) over each datagram, then the track's RTCP side (CRTCPTrack with a session
// timeline). Byte 0 chooses the clock rate, camera time and the arrival step; the rest is a
// sequence of records, each preceded by its 16-bit big-endian length whose top bit marks an RTP
// packet (counted by the track) rather than an RTCP datagram. After every record the track's
// own report is written and must read back clean.
int RunRtcp(const uint8_t* data, size_t size);

// Runs the harness of a fuzz target by its name ("fuzz_rtsp_recv", "fuzz_rtp_h264", ...).
// Returns -1 for an unknown name.
int RunTarget(const char* target, const uint8_t* data, size_t size);

// The names of all fuzz targets, null-terminated.
extern const char* const kTargets[];

// True when the process sits in a network namespace whose only interface is lo.
bool PrivateNetwork();

}  // namespace zrfuzz

#endif
