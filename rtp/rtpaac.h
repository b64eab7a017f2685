// AAC depacketizer (RFC 3640, MPEG4-GENERIC): frames delivered with a 7-byte ADTS header.
#ifndef RTP_AAC_H
#define RTP_AAC_H

#include "rtp/rtpaudioframe.h"

class CRTPAAC : public CRTPMediaAudio {
public:
    static const uint32_t kAdtsHeaderSize = 7;
    // aac_frame_length has 13 bits: an ADTS frame, header included, stays below this.
    static const uint32_t kMaxAdtsFrame = 8192;
    // Payload bytes gathered for one frame at most.
    static const uint32_t kMaxGather = 65536;

    explicit CRTPAAC(CRTPSocket* track);
    ~CRTPAAC() override;

    int32_t ParseFmtp(const char* text) override;
    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t SetupDesc(CZrMediaDesc* desc) override;
    int32_t PackFrame() override;

    // Sampling frequency of an index of ISO/IEC 14496-3; 65535 for 13 to 15.
    static uint32_t FrequencyOfIndex(uint8_t index);
    // The stream's sampling rate and channel count: those of the AudioSpecificConfig that
    // "config=" gave, else those of the rtpmap entry (MPEG4-GENERIC/44100/2; one channel when
    // it names none). 0 when neither says.
    uint32_t SampleRate() const;
    uint16_t Channels() const;
    // Writes the 7-byte ADTS header of a frame of total bytes (header included).
    void MakeAdtsHeader(uint8_t* out, uint32_t total) const;

    uint8_t objectType = 0;
    uint8_t sampleRateIndex = 0;
    uint8_t channelConfig = 0;
    bool hasConfig = false;  // "config=" was read
    uint8_t sizeLength = 0;
    uint8_t indexLength = 0;
    uint8_t indexDeltaLength = 0;

    bool oversizeReported = false;

private:
    bool IsFragment(const uint8_t* payload, uint32_t n) const;
    static const uint32_t kMaxUnits = 64;  // access units read from one AU-header section
    uint32_t ReadAuSizes(const uint8_t* payload, uint32_t n, uint32_t* sizes, uint32_t max,
                         uint32_t* sectionBytes) const;
    void ReportOversize(uint32_t bytes);
};

#endif
