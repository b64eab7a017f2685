// SDP media sections: which depacketizer a section makes, where the tokenizer stops, the track's
// control URL, server address and frame hints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "rtp/rtpaac.h"
#include "rtp/rtpaudio.h"
#include "rtp/rtph264.h"
#include "rtp/rtph265.h"
#include "rtp/rtpjpeg.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "rtp/rtpsdp.h"
#include "rtsp/rtsptracks.h"
#include "support/loopback_port.h"
#include "support/quirk_fixture.h"
#include "support/rtp_recorder.h"
#include "support/track_fixture.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"
#include "support/row_name.h"

namespace {

typedef TrackTestClient TestClient;

std::string ClassOf(const CRTPMedia* media) {
    if (media == nullptr) return "none";
    const std::type_info& t = typeid(*media);
    if (t == typeid(CRTPH264)) return "H264";
    if (t == typeid(CRTPH265)) return "H265";
    if (t == typeid(CRTPMJPEG)) return "JPEG";
    if (t == typeid(CRTPPCMU)) return "PCMU";
    if (t == typeid(CRTPPCMA)) return "PCMA";
    if (t == typeid(CRTPADPCM)) return "ADPCM";
    if (t == typeid(CRTPADPCMLE)) return "ADPCMLE";
    if (t == typeid(CRTPADPCMAAL2)) return "ADPCMAAL2";
    if (t == typeid(CRTPAAC)) return "AAC";
    return t.name();
}

// Reads an SDP body, then makes one track per section as the DESCRIBE-reply handler does.
struct SdpWalk {
    explicit SdpWalk(const std::string& sdp) : body(sdp) {
        parsed = ParseSdp(body.data(), body.size(), description);
    }
    // Makes the track of the next section; the track is kept whatever the result.
    int32_t Next(const CRTSPClient* client) {
        int32_t r = -4;
        const CSdpMedia& section = description.media.at(tracks.size());
        tracks.emplace_back(MakeTrack(*client, section, TrackContextOf(*client), r));
        results.push_back(r);
        return r;
    }
    bool Done() const { return tracks.size() >= description.media.size(); }
    // The m= line of the first section not made yet; "(end)" after the last.
    std::string Current() const { return Done() ? "(end)" : description.media[tracks.size()].line; }
    std::string body;
    int32_t parsed = 0;
    CSdpDescription description;
    std::vector<std::unique_ptr<CRTPSocket>> tracks;
    std::vector<int32_t> results;
};

const char kSession[] = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=Session\r\nt=0 0\r\n";

struct SectionCase {
    const char* name;
    const char* section;  // one or more media sections after the session level
    int32_t result;       // of the first section
    const char* media;    // class of the first section's depacketizer
    int32_t mediaType;
    uint16_t payloadType;
    uint32_t clockRate;
    const char* next;  // the tokenizer's current line after the first section
};

const SectionCase kSections[] = {
    {"H264 of the first payload type",
     "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\n"
     "a=rtpmap:97 H265/90000\r\n",
     0, "H264", MEDIA_VIDEO, 96, 90000, "(end)"},
    {"rtpmap of the second payload type only",
     "m=video 0 RTP/AVP 96 97\r\n"
     "a=rtpmap:97 H264/90000\r\n",
     -10, "none", MEDIA_VIDEO, 96, 0, "(end)"},
    {"H265", "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n", 0, "H265", MEDIA_VIDEO, 98,
     90000, "(end)"},
    {"JPEG", "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n", 0, "JPEG", MEDIA_VIDEO, 26,
     90000, "(end)"},
    {"PCMU", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 0 RTP/AVP 96\r\n", 0, "PCMU",
     MEDIA_AUDIO, 0, 8000, "m=video 0 RTP/AVP 96"},
    {"PCMA with channels", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\n", 0, "PCMA",
     MEDIA_AUDIO, 8, 8000, "(end)"},
    {"G726-32", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n", 0, "ADPCM", MEDIA_AUDIO, 97,
     8000, "(end)"},
    {"G726-40", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-40/8000\r\n", 0, "ADPCMLE", MEDIA_AUDIO,
     97, 8000, "(end)"},
    {"AAC on audio", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n", 0, "AAC",
     MEDIA_AUDIO, 97, 16000, "(end)"},
    {"AAC on video", "m=video 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n", -10, "none",
     MEDIA_VIDEO, 97, 0, "(end)"},
    // Encoding names in any case, as cameras and VLC write them.
    {"lower-case encoding", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n", 0, "H264",
     MEDIA_VIDEO, 96, 90000, "(end)"},
    {"lower-case mpeg4-generic", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/48000/2\r\n", 0,
     "AAC", MEDIA_AUDIO, 96, 48000, "(end)"},
    {"mixed-case names", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 Pcmu/8000\r\n", 0, "PCMU",
     MEDIA_AUDIO, 97, 8000, "(end)"},
    {"lower-case h265 and jpeg",
     "m=video 0 RTP/AVP 98\r\na=rtpmap:98 h265/90000\r\nm=video 0 RTP/AVP 26\r\n"
     "a=rtpmap:26 jpeg/90000\r\n",
     0, "H265", MEDIA_VIDEO, 98, 90000, "m=video 0 RTP/AVP 26"},
    {"AAL2-G726-32 on 98", "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 AAL2-G726-32/8000\r\n", 0,
     "ADPCMAAL2", MEDIA_AUDIO, 98, 8000, "(end)"},
    {"G726-24 is not a known rate", "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 G726-24/8000\r\n", -10,
     "none", MEDIA_AUDIO, 98, 0, "(end)"},
    {"name longer than a known one", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H2640/90000\r\n", -10,
     "none", MEDIA_VIDEO, 96, 0, "(end)"},
    {"encoding without clock rate", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n", -10, "none",
     MEDIA_VIDEO, 96, 0, "(end)"},
    {"rtpmap without a blank", "m=video 0 RTP/AVP 96\r\na=rtpmap:96H264/90000\r\n", -10, "none",
     MEDIA_VIDEO, 96, 0, "(end)"},
    {"blanks before the encoding", "m=video 0 RTP/AVP 96\r\na=rtpmap:96  \tH264/90000\r\n", 0,
     "H264", MEDIA_VIDEO, 96, 90000, "(end)"},
    {"a later rtpmap replaces the first",
     "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMU/8000\r\n"
     "a=rtpmap:97 PCMA/16000\r\n",
     0, "PCMA", MEDIA_AUDIO, 97, 16000, "(end)"},
    {"an unknown later rtpmap keeps the first",
     "m=audio 0 RTP/AVP 97\r\n"
     "a=rtpmap:97 PCMU/8000\r\na=rtpmap:97 OPUS/48000/2\r\n",
     0, "PCMU", MEDIA_AUDIO, 97, 8000, "(end)"},
    // Static payload types take their RFC 3551 clock rate, in any section of the body.
    {"static 0 ending the body", "m=audio 0 RTP/AVP 0\r\n", 0, "PCMU", MEDIA_AUDIO, 0, 8000,
     "(end)"},
    {"static 8 ending the body", "m=audio 0 RTP/AVP 8\r\na=sendonly\r\n", 0, "PCMA", MEDIA_AUDIO, 8,
     8000, "(end)"},
    {"static 104 ending the body", "m=audio 0 RTP/AVP 104\r\n", 0, "ADPCM", MEDIA_AUDIO, 104, 8000,
     "(end)"},
    {"static 105 ending the body", "m=audio 0 RTP/AVP 105\r\n", 0, "ADPCMLE", MEDIA_AUDIO, 105,
     8000, "(end)"},
    {"static 8 with an unknown rtpmap", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 ALAW/8000\r\n", 0,
     "PCMA", MEDIA_AUDIO, 8, 8000, "(end)"},
    {"static 0 followed by a section",
     "m=audio 0 RTP/AVP 0\r\nm=video 0 RTP/AVP 96\r\n"
     "a=rtpmap:96 H264/90000\r\n",
     0, "PCMU", MEDIA_AUDIO, 0, 8000, "m=video 0 RTP/AVP 96"},
    {"static 26 JPEG followed by a section",
     "m=video 0 RTP/AVP 26\r\na=control:streamid=0\r\nm=audio 0 RTP/AVP 8\r\n", 0, "JPEG",
     MEDIA_VIDEO, 26, 90000, "m=audio 0 RTP/AVP 8"},
    {"static 26 on audio", "m=audio 0 RTP/AVP 26\r\n", -10, "none", MEDIA_AUDIO, 26, 0, "(end)"},
    {"static type on video", "m=video 0 RTP/AVP 0\r\n", 0, "PCMU", MEDIA_VIDEO, 0, 8000, "(end)"},
    {"no static type", "m=audio 0 RTP/AVP 3\r\n", -10, "none", MEDIA_AUDIO, 3, 0, "(end)"},
    {"application section",
     "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000"
     "\r\nm=audio 0 RTP/AVP 0\r\n",
     -10, "none", 0, 65535, 0, "m=audio 0 RTP/AVP 0"},
    {"TCP profile", "m=video 0 RTP/AVP/TCP 96\r\na=rtpmap:96 H264/90000\r\n", -10, "none", 0, 65535,
     0, "(end)"},
    {"secure profile", "m=video 0 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 0\r\n",
     -10, "none", 0, 65535, 0, "m=audio 0 RTP/AVP 0"},
    {"no payload type", "m=video 0 RTP/AVP\r\na=rtpmap:96 H264/90000\r\n", -10, "none", 0, 65535, 0,
     "(end)"},
};

class SdpSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SdpSection, MakesTheDepacketizerOfItsRtpmap) {
    const SectionCase& c = GetParam();
    TestClient client("rtsp://10.0.0.5/live");
    SdpWalk walk(std::string(kSession) + c.section);
    ASSERT_EQ(walk.Current().substr(0, 2), "m=");
    EXPECT_EQ(walk.Next(&client), c.result);
    CRTPSocket& track = *walk.tracks[0];
    EXPECT_EQ(ClassOf(track.media), c.media);
    EXPECT_EQ(track.mediaType, c.mediaType);
    EXPECT_EQ(track.payloadType, c.payloadType);
    EXPECT_EQ(walk.Current(), c.next);
    if (track.media != nullptr) {
        EXPECT_EQ(track.media->payloadType, c.payloadType);
        EXPECT_EQ(track.media->clockRate, c.clockRate);
        EXPECT_EQ(track.media->track, &track);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SdpSection, ::testing::ValuesIn(kSections),
                         zrtest::RowName<SectionCase>);

TEST(SdpSectionWalk, EachSectionIsParsedAfterAnUnusableOne) {
    TestClient client("rtsp://10.0.0.5/live");
    SdpWalk walk(std::string(kSession) +
                 "m=application 0 RTP/AVP 107\r\na=control:track0\r\n"
                 "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
                 "m=audio 5006 RTP/AVP 0\r\na=control:track2\r\n");
    while (!walk.Done())
        walk.Next(&client);
    ASSERT_EQ(walk.results, (std::vector<int32_t>{-10, 0, 0}));
    EXPECT_EQ(ClassOf(walk.tracks[1]->media), "H264");
    EXPECT_EQ(walk.tracks[1]->serverRtpPort, 5004);
    EXPECT_STREQ(walk.tracks[1]->controlUrl, "rtsp://10.0.0.5/live/track1");
    EXPECT_EQ(ClassOf(walk.tracks[2]->media), "PCMU");
    EXPECT_EQ(walk.tracks[2]->serverRtpPort, 5006);
    EXPECT_STREQ(walk.tracks[2]->controlUrl, "rtsp://10.0.0.5/live/track2");
    // The track holds the session's values, not the session.
    EXPECT_EQ(walk.tracks[2]->server.GetV4(), inet_addr("10.0.0.5"));
}

// Real servers' DESCRIBE bodies (tests/fixtures/quirks): each section and what it plays as.
struct CaptureTrack {
    const char* media;  // depacketizer class
    uint16_t payloadType;
    uint32_t clockRate;
    const char* controlUrl;
    uint8_t codec;  // of the media description
};

struct CaptureCase {
    const char* file;
    const char* url;  // the DESCRIBE request URL
    std::vector<CaptureTrack> tracks;
};

const CaptureCase kCaptures[] = {
    // RTP/AVP 96 on both sections; "mpeg4-generic" in lower case, fmtp names in mixed case.
    {"vlc-3.0.24-h264-aac.sdp",
     "rtsp://127.0.0.1:18554/live",
     {{"H264", 96, 90000, "rtsp://127.0.0.1:18554/live/trackID=0", CODEC_H264},
      {"AAC", 96, 48000, "rtsp://127.0.0.1:18554/live/trackID=1", CODEC_AAC}}},
    // JPEG by its static payload type, without an rtpmap line.
    {"ffmpeg-5.1-relay-mjpeg.sdp",
     "rtsp://127.0.0.1:18555/mjpeg",
     {{"JPEG", 26, 90000, "rtsp://127.0.0.1:18555/mjpeg/streamid=0", 0}}},
    // G.726 by name on the dynamic payload type 98.
    {"gst-1.22-g726-pt98.sdp",
     "rtsp://127.0.0.1:44267/i-g726-pt98/",
     {{"ADPCM", 98, 8000, "rtsp://127.0.0.1:44267/i-g726-pt98/stream=0", CODEC_G726_32}}},
};

TEST(SdpQuirkCaptures, EachSectionPlaysAsItsServerMeantIt) {
    for (const CaptureCase& c : kCaptures) {
        SCOPED_TRACE(c.file);
        std::string sdp = ReadQuirk(c.file);
        ASSERT_FALSE(sdp.empty());
        TestClient client(c.url);
        SdpWalk walk(sdp);
        while (!walk.Done())
            walk.Next(&client);
        ASSERT_EQ(walk.tracks.size(), c.tracks.size());
        for (size_t i = 0; i < c.tracks.size(); ++i) {
            SCOPED_TRACE(i);
            const CaptureTrack& want = c.tracks[i];
            const CRTPSocket& track = *walk.tracks[i];
            EXPECT_EQ(walk.results[i], 0);
            EXPECT_EQ(ClassOf(track.media), want.media);
            ASSERT_NE(track.media, nullptr);
            EXPECT_EQ(track.payloadType, want.payloadType);
            EXPECT_EQ(track.media->clockRate, want.clockRate);
            EXPECT_STREQ(track.controlUrl, want.controlUrl);
            CZrMediaDesc* desc = CZrMediaDesc::Create(1);
            track.media->SetupDesc(desc);
            uint8_t codec = 0;
            if (desc->GetVideoHead() != nullptr) codec = desc->GetVideoHead()->GetCodec();
            if (desc->GetAudioHead() != nullptr) codec = desc->GetAudioHead()->GetCodec();
            EXPECT_EQ(codec, want.codec);
            desc->Release();
        }
    }
    // VLC's "SizeLength=13; IndexLength=3; IndexDeltaLength=3" reached the AAC depacketizer.
    TestClient client(kCaptures[0].url);
    SdpWalk walk(ReadQuirk(kCaptures[0].file));
    walk.Next(&client);
    walk.Next(&client);
    auto* aac = dynamic_cast<CRTPAAC*>(walk.tracks[1]->media);
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(aac->sizeLength, 13);
    EXPECT_EQ(aac->indexLength, 3);
    EXPECT_EQ(aac->indexDeltaLength, 3);
    EXPECT_EQ(aac->channelConfig, 2);
}

// A video or audio section the module cannot play is named, so that a lost medium is not silent.
TEST(SdpSectionWalk, ASectionLeftOutIsNamed) {
    TestClient client("rtsp://10.0.0.5/live");
    PrintCapture capture;
    SdpWalk walk(std::string(kSession) +
                 "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 OPUS/48000/2\r\n"
                 "m=application 0 RTP/AVP 107\r\nm=audio 0 RTP/AVP 0\r\n");
    while (!walk.Done())
        walk.Next(&client);
    EXPECT_EQ(walk.results, (std::vector<int32_t>{-10, -10, 0}));
    EXPECT_EQ(PrintCapture::Text(),
              "CRTPSocket::ParseMediaSection: \"m=audio 0 RTP/AVP 97\": no known encoding; section "
              "left out.\n");
}

// A body without an "m=" line, or an empty one, has no section to make a track of.
TEST(SdpSectionWalk, NoSectionIsRefused) {
    for (const std::string& body : {std::string(), std::string(kSession)}) {
        SdpWalk walk(body);
        EXPECT_EQ(walk.parsed, -15);
        EXPECT_TRUE(walk.description.media.empty());
        EXPECT_TRUE(walk.Done());
    }
}

// A session that keeps the video heads its DESCRIBE reply hands it.
class HeadsClient : public TrackTestClient {
public:
    using TrackTestClient::TrackTestClient;
    int32_t OnVideoHead(CZrVideoHead* head) override {
        heads.push_back(head);
        return 0;
    }
    std::vector<CZrVideoHead*> heads;
};

TEST(SdpSectionWalk, VideoCodecsGetTheirHeadAndDefaults) {
    TestClient client("rtsp://10.0.0.5/live");
    SdpWalk walk(std::string(kSession) +
                 "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                 "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n");
    ASSERT_EQ(walk.Next(&client), 0);
    ASSERT_EQ(walk.Next(&client), 0);
    auto* h264 = dynamic_cast<CRTPH264*>(walk.tracks[0]->media);
    auto* h265 = dynamic_cast<CRTPH265*>(walk.tracks[1]->media);
    ASSERT_NE(h264, nullptr);
    ASSERT_NE(h265, nullptr);
    EXPECT_NE(dynamic_cast<CZrH264Head*>(h264->head), nullptr);
    EXPECT_NE(dynamic_cast<CZrH265Head*>(h265->head), nullptr);
    EXPECT_EQ(h264->packetizationMode, 1u);
    EXPECT_EQ(h264->profileLevelId, 0u);
    EXPECT_EQ(h265->packetizationMode, 1u);
    // The DESCRIBE reply hands the session each section's head as it makes the track (the
    // second video section's track is then left out).
    HeadsClient session("rtsp://10.0.0.5/live");
    session.command.status = 200;
    session.command.body.Append("%s", walk.body.c_str());
    PrintCapture quiet;
    ASSERT_EQ(session.OnDescribeReply(), 0);
    ASSERT_NE(session.videoTrack, nullptr);
    ASSERT_EQ(session.heads.size(), 2u);
    EXPECT_EQ(session.heads[0], session.videoTrack->media->GetVideoHead());
    EXPECT_NE(session.heads[1], nullptr);
    EXPECT_NE(session.heads[1], session.heads[0]);
}

// fmtp reaches only a depacketizer that an earlier rtpmap line made, and only for the section's
// own payload type: the reader keeps the section's own fmtp lines, in order with its rtpmap lines,
// and the factory gives each to the depacketizer made before it.
TEST(SdpSectionWalk, FmtpGoesToTheExistingDepacketizerOfItsPayloadType) {
    std::string body =
        "m=audio 0 RTP/AVP 97\r\na=fmtp:97   mode=AAC-hbr;sizelength=13\r\na=fmtp:96 other=1\r\n"
        "a=fmtp:97\r\na=fmtp:97 \r\n";
    CSdpDescription sdp;
    ASSERT_EQ(ParseSdp(body.data(), body.size(), sdp), 0);
    ASSERT_EQ(sdp.media.size(), 1u);
    std::vector<std::string> fmtp;
    for (const CSdpPayloadLine& line : sdp.media[0].payloadLines) {
        EXPECT_EQ(line.kind, CSdpPayloadLine::kFmtp);
        fmtp.push_back(line.text);
    }
    EXPECT_EQ(fmtp, (std::vector<std::string>{"mode=AAC-hbr;sizelength=13", ""}));

    // After an rtpmap line the parameters reach the depacketizer it made.
    SdpWalk walk(std::string(kSession) +
                 "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
                 "a=fmtp:96 sizelength=6\r\na=fmtp:97 sizelength=13;indexlength=3\r\n");
    TestClient client("rtsp://10.0.0.5/live");
    ASSERT_EQ(walk.Next(&client), 0);
    auto* aac = dynamic_cast<CRTPAAC*>(walk.tracks[0]->media);
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(aac->sizeLength, 13);
    EXPECT_EQ(aac->indexLength, 3);
}

TEST(SdpSectionWalk, FmtpBeforeItsRtpmapIsNotApplied) {
    TestClient client("rtsp://10.0.0.5/live");
    SdpWalk walk(std::string(kSession) +
                 "m=video 0 RTP/AVP 96\r\na=fmtp:96 packetization-mode=0;profile-level-id=42001f"
                 "\r\na=rtpmap:96 H264/90000\r\n");
    ASSERT_EQ(walk.Next(&client), 0);
    auto* h264 = dynamic_cast<CRTPH264*>(walk.tracks[0]->media);
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->packetizationMode, 1u);
    EXPECT_EQ(h264->profileLevelId, 0u);
}

struct ControlCase {
    const char* url;
    const char* sessionControl;  // null: none
    const char* control;         // the section's a=control line, whole
    const char* expected;
};

const ControlCase kControls[] = {
    {"rtsp://10.0.0.5/live", nullptr, "a=control:trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
    {"rtsp://10.0.0.5/live", nullptr, "a=control:/trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
    {"rtsp://10.0.0.5/live/", nullptr, "a=control:trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
    {"rtsp://10.0.0.5/live", nullptr, "a=control:", "rtsp://10.0.0.5/live/"},
    {"rtsp://10.0.0.5/live", nullptr, "A=CONTROL:trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
    {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live/", "a=control:trackID=1",
     "rtsp://10.0.0.5/live/trackID=1"},
    {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live/", "a=control:/trackID=1",
     "rtsp://10.0.0.5/live//trackID=1"},
    {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/agg", "a=control:trackID=1",
     "rtsp://10.0.0.5/agg/trackID=1"},
    {"rtsp://10.0.0.5/live", "*", "a=control:trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
    {"rtsp://10.0.0.5/live", "", "a=control:trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
    // A relative session-level control names the aggregate, never a base.
    {"rtsp://10.0.0.5/live", "agg", "a=control:trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
    // A query stays at the end, after the track's own part.
    {"rtsp://10.0.0.5/live?channel=1", nullptr, "a=control:trackID=1",
     "rtsp://10.0.0.5/live/trackID=1?channel=1"},
    {"rtsp://10.0.0.5/live?channel=1", "rtsp://10.0.0.5/live/?mode=u", "a=control:trackID=1",
     "rtsp://10.0.0.5/live/trackID=1?mode=u"},
    {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/agg", "a=control:rtsp://10.0.0.5/live/track2",
     "rtsp://10.0.0.5/live/track2"},
    // The session URL carries no credentials, neither joined nor alone (no a=control).
    {"rtsp://admin:secret@10.0.0.5/live", nullptr, "a=control:trackID=1",
     "rtsp://10.0.0.5/live/trackID=1"},
    {"rtsp://admin:secret@10.0.0.5/live", nullptr, "a=recvonly", "rtsp://10.0.0.5/live"},
};

TEST(SdpControlUrl, JoinsTheTrackControlToItsBase) {
    for (const ControlCase& c : kControls) {
        SCOPED_TRACE(std::string(c.url) + " + " + (c.sessionControl ? c.sessionControl : "-") +
                     " + " + c.control);
        TestClient client(c.url, c.sessionControl);
        SdpWalk walk(std::string(kSession) + "m=audio 0 RTP/AVP 0\r\n" + c.control + "\r\n");
        ASSERT_EQ(walk.Next(&client), 0);
        ASSERT_NE(walk.tracks[0]->controlUrl, nullptr);
        EXPECT_STREQ(walk.tracks[0]->controlUrl, c.expected);
    }
}

TEST(SdpServerAddress, DottedHostIsTheServer) {
    struct {
        const char* url;
        uint8_t bytes[4];
    } rows[] = {
        {"rtsp://192.168.1.10/live", {0xC0, 0xA8, 0x01, 0x0A}},
        {"rtsp://192.168.1.10:8554/live", {0xC0, 0xA8, 0x01, 0x0A}},
        {"rtsp://camera.local/live", {0, 0, 0, 0}},  // no control connection to ask
        // Not addresses: no server until a control connection names one.
        {"rtsp://300.1.2.3/live", {0, 0, 0, 0}},
        {"rtsp://1.2.3.4.5/live", {0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        TestClient client(row.url);
        SdpWalk walk(std::string(kSession) + "m=audio 0 RTP/AVP 0\r\n");
        ASSERT_EQ(walk.Next(&client), 0);
        uint8_t bytes[4];
        const uint32_t address = walk.tracks[0]->server.GetV4();
        std::memcpy(bytes, &address, 4);
        EXPECT_EQ(0, std::memcmp(bytes, row.bytes, 4)) << row.url;
    }
}

// A host name has no address of its own in the URL; the control connection's peer is the server.
TEST(SdpServerAddress, HostNameTakesThePeerOfTheControlConnection) {
    zrtest::LoopbackPort server(true);
    int control = server.Connect();
    ASSERT_GE(control, 0);

    for (const char* url : {"rtspu://localhost/live", "rtspu://192.168.1.10/live"}) {
        TestClient client(url);
        client.control.handle = control;
        SdpWalk walk(std::string(kSession) + "m=audio 0 RTP/AVP 0\r\n");
        EXPECT_EQ(walk.Next(&client), 0);
        client.control.handle = -1;
        uint32_t expected = std::strcmp(url, "rtspu://localhost/live") == 0
                                ? htonl(INADDR_LOOPBACK)
                                : inet_addr("192.168.1.10");
        EXPECT_EQ(walk.tracks[0]->server.GetV4(), expected) << url;
    }
    close(control);
}

TEST(SdpFrameHints, ReadsEachNumberWhereverItStands) {
    struct {
        std::vector<const char*> lines;
        uint16_t vi, pb, codec;
        bool has;
    } rows[] = {
        {{"a=ZrFrame:VI=5;PB=6;codec=20"}, 5, 6, 20, true},
        {{"a=ZrFrame:codec=20"}, 0, 0, 20, false},
        {{"a=zrframe:PB=7"}, 0, 7, 0, true},
        {{"a=ZrFrame:codec=20;VI=x;PB=65537"}, 0, 1, 20, true},
        {{"a=ZrFrame:VI=9", "a=ZrFrame:VI=0;codec=3"}, 0, 0, 3, true},  // never set back
        {{"a=x-frame:VI=5"}, 0, 0, 0, false},
    };
    for (const auto& row : rows) {
        TestClient client("rtsp://10.0.0.5/live");
        std::string section = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        for (const char* line : row.lines)
            section += std::string(line) + "\r\n";
        SdpWalk walk(std::string(kSession) + section);
        ASSERT_EQ(walk.Next(&client), 0);
        const CRTPSocket& t = *walk.tracks[0];
        SCOPED_TRACE(row.lines[0]);
        EXPECT_EQ(t.frameHintVI, row.vi);
        EXPECT_EQ(t.frameHintPB, row.pb);
        EXPECT_EQ(t.frameHintCodec, row.codec);
        EXPECT_EQ(t.hasFrameHints, row.has);
    }
}

}  // namespace
