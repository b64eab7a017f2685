// CRTPFrameBuffer: a video frame assembled where the host reads it, in the data area of the
// packet that delivers it. The area keeps kHeadroom bytes in front of the frame for what the
// delivery writes before it (parameter sets) and kTail bytes after it for the zeros a decoder
// may read past the end, so that each payload byte is copied once: from the received packet
// to its place in the delivered frame.
//
//     frame.AppendDAT(payload, n);             // as often as the frame has pieces
//     uint8_t* front = frame.Front(prefix);    // write the prefix there (null: no room)
//     CPacket* packet = frame.Take(written);   // the frame, the prefix in front; buffer empty
//
// Packets come back: the packet delivered last is filled again once every other reference to
// it is gone (the host released it), and one spare is kept for a frame begun before that, so
// a stream's frames cycle through one or two areas instead of one allocation each.
#ifndef RTP_FRAMEBUFFER_H
#define RTP_FRAMEBUFFER_H

#include <cstdint>

class CPacket;

class CRTPFrameBuffer {
public:
    static const uint32_t kHeadroom = 1024;
    static const uint32_t kTail = 32;

    explicit CRTPFrameBuffer(uint32_t reserve);
    ~CRTPFrameBuffer();
    CRTPFrameBuffer(const CRTPFrameBuffer&) = delete;
    CRTPFrameBuffer& operator=(const CRTPFrameBuffer&) = delete;

    // Room for at least n bytes of frame; the content is kept. 0, or -1 when out of memory.
    int32_t Init(uint32_t n);
    // Appends n bytes; grows the area as needed. Returns the new length, or -1.
    int32_t AppendDAT(const void* bytes, uint32_t n);
    // Length 0; with release true the areas are given back too.
    void Empty(bool release = false);

    // Where a prefix of n bytes begins, right in front of the frame; null when the headroom is
    // smaller or no area could be had.
    uint8_t* Front(uint32_t n);
    // The frame as a packet (one reference, the caller's) whose data begin `prefix` bytes in
    // front of the frame (written at Front(prefix)), followed by kTail zero bytes. The buffer is
    // empty afterwards. Null when no area could be had.
    CPacket* Take(uint32_t prefix);

    char* data = nullptr;  // the frame, inside the area of `packet`
    uint32_t length = 0;
    uint32_t capacity = 0;  // frame bytes the area holds

private:
    // An area of at least n frame bytes for `packet`, reused when one is free. false: none.
    bool Reserve(uint32_t n);
    void Use(CPacket* p);

    uint32_t reserve;
    CPacket* packet = nullptr;     // the area being filled
    CPacket* delivered = nullptr;  // the packet taken last, while someone may still read it
    CPacket* spare = nullptr;      // a taken packet every other holder has released
};

#endif
