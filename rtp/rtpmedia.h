// Depacketizer bases. A track's depacketizer gathers the payloads of one RTP timestamp into a
// frame and hands the frame to the client when the first packet of the next timestamp arrives.
#ifndef RTP_MEDIA_H
#define RTP_MEDIA_H

#include <cstdint>

#include "ZrRtsp.h"
#include "support/zrstring.h"
#include "support/zrtime.h"

class CRTPSocket;
class CRTPParser;

// Bits of CRTPMediaVideo::flags.
enum : uint16_t {
    FRAME_FRAGMENT = 0x0001,  // a fragmented NAL unit is open
    FRAME_SPS = 0x0100,       // the frame carries an SPS in band
    FRAME_PPS = 0x0200,
    FRAME_VPS = 0x0400,
};

class CRTPMedia : public CZrObject {
public:
    explicit CRTPMedia(CRTPSocket* track);
    ~CRTPMedia() override;

    virtual int32_t ParseFmtp(const char* text);    // -10
    virtual int32_t OnRecvRTP(CRTPParser* packet);  // -10
    virtual int32_t SetupDesc(CZrMediaDesc* desc) = 0;
    virtual CZrVideoHead* GetVideoHead();           // null
    virtual int32_t PackFrame();                    // -10
    virtual void ParseTimeRange();

    CRTPSocket* track = nullptr;
    uint32_t ssrc = 0;
    uint16_t payloadType = 0;
    uint16_t seq = 0;
    uint16_t prevSeq = 0;
    uint32_t timestamp = 0;
    uint32_t prevTimestamp = 0;
    uint32_t clockRate = 0;
    uint32_t firstTimestamp = 0;
    CZrTime* startTime = nullptr;
    CZrTime* endTime = nullptr;
};

class CRTPMediaVideo : public CRTPMedia {
public:
    // Upper bound of one frame; a larger frame is dropped whole.
    static const uint32_t kMaxFrameSize = 8 * 1024 * 1024;
    static const uint32_t kFrameReserve = 65536;

    explicit CRTPMediaVideo(CRTPSocket* track);
    ~CRTPMediaVideo() override;

    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t SetupDesc(CZrMediaDesc* desc) override;
    CZrVideoHead* GetVideoHead() override;
    virtual void ResetFrame(bool broken);

    int32_t UpdateFrameRate();
    int32_t GetLiveFrameTime(CZrTime& out, bool key);

    CZrVideoHead* head = nullptr;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t fpsTimestamp = 0;
    uint32_t fpsFrames = 0;
    double fps = 0.0;
    CZrString frame;
    uint16_t flags = 0;
    uint16_t keyFrame = 255;
    uint16_t frameType = 255;
    uint32_t broken = 0;
    CZrTime refTime;
    uint32_t refTimestamp = 0;
};

class CRTPMediaAudio : public CRTPMedia {
public:
    static const uint32_t kFrameReserve = 65536;

    explicit CRTPMediaAudio(CRTPSocket* track);
    ~CRTPMediaAudio() override;

    int32_t OnRecvRTP(CRTPParser* packet) override;
    virtual void ResetFrame();

    CZrString frame;
};

#endif
