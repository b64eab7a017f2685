// H.264 and H.265 end to end: a libx264 / libx265 clip (3 slices a picture, an IDR every 10
// frames, B-frames) packetized into RTP goes through the track's RTP parsing and the
// depacketizer, directly and over a real session on interleaved TCP; ffprobe decodes what comes
// out.
#include <gtest/gtest.h>

#include <algorithm>

#include "rtp/rtph264.h"
#include "rtp/rtph265.h"
#include "support/ffprobe.h"
#include "support/h26x_clip.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"

using namespace h26x;

namespace {

// With an IDR every 10 frames, 30 frames give key frames at 0, 10 and 20; the frame type checks
// below depend on that spacing.
const int kFrames = 30;

// What differs between the two codecs, so that one test body serves both. SetTypes and
// IsParameterSet hold the same numbers and have to change together.
struct Codec {
    const char* name;
    bool h265;
    uint8_t payloadType;
    const char* rtpmap;

    std::vector<int> Types(const Bytes& frame) const {
        return h265 ? H265Types(frame) : H264Types(frame);
    }
    bool IsParameterSet(const Bytes& unit) const {
        return h265 ? H265Type(unit) >= 32 && H265Type(unit) <= 34
                    : H264Type(unit) == 7 || H264Type(unit) == 8;
    }
    std::vector<int> SetTypes() const {
        return h265 ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    }
    // Payload type of an RTP packet's payload: fragment, aggregate or other.
    bool IsFragment(const Bytes& p) const {
        // p is a whole RTP packet, and p[12] is its first payload byte as long as the header has
        // its fixed 12 bytes, with no CSRC list or extension. H.265 keeps the type in bits 1 to 6,
        // so 0x62 gives 49, an FU; H.264 keeps it in the low five bits, so 0x7C gives 28, an FU-A.
        return h265 ? ((p[12] >> 1) & 0x3F) == 49 : (p[12] & 0x1F) == 28;
    }
    bool IsAggregate(const Bytes& p) const {
        return h265 ? ((p[12] >> 1) & 0x3F) == 48 : (p[12] & 0x1F) == 24;
    }
};

void PrintTo(const Codec& c, std::ostream* os) {
    *os << c.name;
}

const Codec kH264 = {"H264", false, 96, "H264/90000"};
const Codec kH265 = {"H265", true, 98, "H265/90000"};

// A track with the codec's depacketizer and head, as the factory makes them.
struct ClipRig : TrackRig {
    explicit ClipRig(const Codec& c) : TrackRig(c.h265, c.payloadType) {}
};

class ClipDecode : public ::testing::TestWithParam<Codec> {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can rely on
    // exactly kFrames access units. Neither 642 nor 362 is a multiple of 16: H.264 codes 41 by 23
    // macroblocks, 656x368, and the SPS crops that, so reading the SPS without its cropping gives
    // the wrong size.
    void SetUp() override {
        if (!HaveTool("ffmpeg") || !zrtest::FfprobeAvailable()) GTEST_SKIP() << "no ffmpeg";
        clip = EncodeClip(dir, codec.h265, "642x362", kFrames);
        ASSERT_TRUE(clip.error.empty()) << clip.error;
        ASSERT_EQ(clip.accessUnits.size(), size_t(kFrames));
        packets = PacketizeClip(clip, codec.h265, codec.payloadType);
    }
    zrtest::ProbeResult Probe(const std::vector<DeliveredFrame>& frames) {
        return zrtest::Ffprobe(WriteFrames(dir, frames, codec.h265));
    }
    const Codec& codec = GetParam();
    TempDir dir;
    Clip clip;
    std::vector<Bytes> packets;
};

}  // namespace

// As encoded (x264 repeats its sets at every IDR, x265 writes them once), and with the in-band
// sets removed after the first access unit, so that later key frames get the stored ones.
TEST_P(ClipDecode, ClipThroughTheTrackDecodes) {
    for (bool stripSets : {false, true}) {
        SCOPED_TRACE(stripSets ? "sets only in the first access unit" : "as encoded");
        Clip sent = clip;
        if (stripSets) {
            for (size_t i = 1; i < sent.accessUnits.size(); ++i) {
                std::vector<Bytes>& au = sent.accessUnits[i];
                au.erase(std::remove_if(au.begin(), au.end(),
                                        [&](const Bytes& u) { return codec.IsParameterSet(u); }),
                         au.end());
            }
        }
        ClipRig rig(codec);
        size_t fragments = 0, aggregates = 0;
        for (const Bytes& p : PacketizeClip(sent, codec.h265, codec.payloadType)) {
            fragments += codec.IsFragment(p);
            aggregates += codec.IsAggregate(p);
            ASSERT_EQ(rig.Feed(p), 0);
        }
        // Without these two checks a clip that fits in single NAL unit packets would pass and
        // leave fragments and aggregates untested.
        EXPECT_GT(fragments, 0u);
        EXPECT_GT(aggregates, 0u);

        // Every access unit, each whole (the marker on its last packet ends the last one too);
        // key frames carry SPS and PPS.
        const std::vector<DeliveredFrame>& frames = rig.sink.frames;
        ASSERT_EQ(frames.size(), size_t(kFrames));
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(FrameHoldsAccessUnit(frames[i].data, sent.accessUnits[i]));
            // Frames 0, 10 and 20 are the IDRs. B-frames are expected as FRAME_TYPE_P too: here
            // the type just tells key frames from the rest.
            EXPECT_EQ(frames[i].type, i % 10 == 0 ? FRAME_TYPE_I : FRAME_TYPE_P);
            EXPECT_EQ(frames[i].width, 642);
            EXPECT_EQ(frames[i].height, 362);
            std::vector<int> types = codec.Types(frames[i].data);
            // Stays true only when each set is there exactly once, so a key frame fails if a set
            // is missing, and also if a stored set was added to one already in band.
            bool hasSets = true;
            for (int t : codec.SetTypes())
                hasSets = hasSets && std::count(types.begin(), types.end(), t) == 1;
            EXPECT_EQ(hasSets, frames[i].type == FRAME_TYPE_I);
        }
        zrtest::ProbeResult probe = Probe(frames);
        ASSERT_TRUE(probe.ran) << probe.stderrText;
        EXPECT_FALSE(probe.errors) << probe.stderrText;
        ASSERT_NE(probe.Video(), nullptr);
        EXPECT_EQ(probe.Video()->width, 642);
        EXPECT_EQ(probe.Video()->height, 362);
        EXPECT_EQ(probe.Video()->frames, kFrames);
    }
}

// Losses spread over the clip: whatever is delivered is whole and decodes without an error.
TEST_P(ClipDecode, LossesDeliverOnlyWholeFrames) {
    const struct {
        const char* name;
        std::vector<size_t> lost;  // packet indices
    } cases[] = {
        {"one packet in every 17",
         [&] {
             // Gives 5, 22, 39 and so on, so packets 0 to 4 arrive before the first loss.
             std::vector<size_t> v;
             for (size_t i = 5; i < packets.size(); i += 17)
                 v.push_back(i);
             return v;
         }()},
        {"a burst", {40, 41, 42, 43}},
        {"the first packet", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipRig rig(codec);
        // The packets were built beforehand, so those after a gap keep their sequence numbers and
        // the loss can be seen.
        for (size_t i = 0; i < packets.size(); ++i)
            if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) rig.Feed(packets[i]);
        const std::vector<DeliveredFrame>& frames = rig.sink.frames;
        ASSERT_FALSE(frames.empty());
        // Fewer than 29 means that at least two of the 30 frames are gone. A loss costs more than
        // the frame it hits, because later frames that may refer to it are held back until a key
        // frame.
        EXPECT_LT(frames.size(), size_t(kFrames - 1));
        EXPECT_EQ(frames[0].type, FRAME_TYPE_I);
        for (const DeliveredFrame& f : frames) {
            bool whole = false;
            for (const std::vector<Bytes>& au : clip.accessUnits)
                whole = whole || FrameHoldsAccessUnit(f.data, au);
            EXPECT_TRUE(whole);
        }
        zrtest::ProbeResult probe = Probe(frames);
        ASSERT_TRUE(probe.ran) << probe.stderrText;
        EXPECT_FALSE(probe.errors) << probe.stderrText;
        ASSERT_NE(probe.Video(), nullptr);
        // As many pictures must decode as were delivered, so a frame that ffprobe passes over
        // without an error shows up too.
        EXPECT_EQ(probe.Video()->frames, int(frames.size()));
    }
}

namespace {

// Keeps a copy of every frame the stream reports to its observers.
class FrameObserver : public CZrObject {
public:
    // Copies the frame before taking the lock, so the lock covers just the push. The bytes are
    // copied because the test reads them after this call has returned.
    int32_t OnEvent(CZrObject*, uint32_t code, void* data, void*) {
        if (code != STREAM_EVENT_FRAME || data == nullptr) return 0;
        auto* packet = static_cast<CPacket*>(data);
        DeliveredFrame f;
        f.type = packet->FrameGetType();
        f.width = packet->FrameGetWidth();
        f.height = packet->FrameGetHeight();
        f.data.assign(packet->FrameGetData(), packet->FrameGetData() + packet->FrameGetLength());
        std::lock_guard<std::mutex> guard(lock);
        frames.push_back(std::move(f));
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    std::mutex lock;
    std::vector<DeliveredFrame> frames;
};

}  // namespace

TEST_P(ClipDecode, ClipOverInterleavedTcpSessionDecodes) {
    const std::string pt = std::to_string(codec.payloadType);
    // There is no fmtp line, so the SDP gives the client no parameter sets and they have to come
    // from the stream. The payload type stands in both the m= and the rtpmap line and has to match
    // the packets.
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Clip\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=control:*\r\nm=video 0 RTP/AVP " +
        pt + "\r\na=rtpmap:" + pt + " " + codec.rtpmap + "\r\na=control:trackID=0\r\n";
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(sdp));
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    FrameObserver observer;
    ASSERT_EQ(session.Connect(server.Url("/clip")), 0);
    session.client->Attach(&observer, static_cast<ZrSignalHandler>(&FrameObserver::OnEvent));
    ASSERT_TRUE(session.PollUntil(
        [&] {
            return session.client->videoTrack != nullptr &&
                   session.client->videoTrack->state == TRACK_PLAYING;
        },
        5000));
    for (const Bytes& p : packets)
        ASSERT_TRUE(server.SendInterleaved(0, std::string(p.begin(), p.end())));
    // An expectation, not an assertion: after a timeout the session is still stopped and the
    // observer, a local variable, still detached.
    EXPECT_TRUE(session.PollUntil([&] { return observer.Count() >= size_t(kFrames); }, 10000));
    session.Stop();
    session.client->Detach(&observer, static_cast<ZrSignalHandler>(&FrameObserver::OnEvent));

    // The polling ends at 30 or more, so this is what catches a surplus frame. Reading frames
    // without the lock relies on Stop and Detach having come first.
    ASSERT_EQ(observer.frames.size(), size_t(kFrames));
    zrtest::ProbeResult probe = Probe(observer.frames);
    ASSERT_TRUE(probe.ran) << probe.stderrText;
    EXPECT_FALSE(probe.errors) << probe.stderrText;
    ASSERT_NE(probe.Video(), nullptr);
    EXPECT_EQ(probe.Video()->width, 642);
    EXPECT_EQ(probe.Video()->height, 362);
    EXPECT_EQ(probe.Video()->frames, kFrames);
}

// The last argument gives names such as Codecs/ClipDecode.LossesDeliverOnlyWholeFrames/H264.
// GoogleTest needs that suffix to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, ClipDecode, ::testing::Values(kH264, kH265),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                             return std::string(info.param.name);
                         });
