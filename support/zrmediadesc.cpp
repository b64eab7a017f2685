// The module side of CZrMediaDesc and of the media heads, declared in include/ZrRtsp.h.
//
// The public header is the vocabulary of every layer, not a layer above support/: it includes
// nothing of the module, and the types it declares (CPacket, CZrMediaDesc, IZrSignal) are used by
// rtp/ and rtsp/ alike. Their module-side members are therefore defined here, at the bottom,
// beside zrpacket.cpp and zrsignal.cpp; defining them in rtsp/ would make rtp/ call up into it.
// Moving a declaration out of the header would change the ABI, which stays as it is.
#include "ZrRtsp.h"

namespace {
// Video head that carries only codec, width and height: used when a key frame arrives for a
// codec without parameter sets of its own (JPEG) or before the codec head was set.
class CZrPlainVideoHead : public CZrVideoHead {
public:
    CZrPlainVideoHead(uint16_t c, uint16_t w, uint16_t h) { SetVideo(c, w, h); }
    CZrMediaHead* Clone() const override { return new CZrPlainVideoHead(*this); }
};
}  // namespace

CZrMediaHead* CZrAudioHead::Clone() const {
    return new CZrAudioHead(*this);
}

CZrMediaDesc* CZrMediaDesc::Create(int32_t refs) {
    CZrMediaDesc* desc = new CZrMediaDesc();
    // A count below 1 becomes 1, so the new description has at least one reference for Release to
    // drop.
    desc->refCount.store(refs > 0 ? refs : 1);
    return desc;
}

CZrMediaDesc* CZrMediaDesc::Clone() const {
    CZrMediaDesc* copy = new CZrMediaDesc();
    if (videoHead != nullptr) copy->videoHead = static_cast<CZrVideoHead*>(videoHead->Clone());
    if (audioHead != nullptr) copy->audioHead = static_cast<CZrAudioHead*>(audioHead->Clone());
    return copy;
}

int32_t CZrMediaDesc::Release() {
    // fetch_sub returns the count before the subtraction, hence the extra - 1. Only the caller
    // that brings it to 0 deletes, after the other holders' writes have become visible to it.
    int32_t left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

int32_t CZrMediaDesc::Setup(const CPacket* packet) {
    if (packet == nullptr) return ZR_EINVAL;
    if (packet->FrameIsVideo()) {
        bool key = packet->FrameIsKey() || packet->FrameGetType() == FRAME_TYPE_JPEG;
        if (key && videoHead == nullptr)
            videoHead = new CZrPlainVideoHead(packet->FrameGetCodec(), packet->FrameGetWidth(),
                                              packet->FrameGetHeight());
    } else if (audioHead == nullptr) {
        // The channel count is set to 1 here, not read from the packet; SetupAudio can replace the
        // head with another count.
        audioHead = new CZrAudioHead(packet->FrameGetCodec(), 1, packet->FrameGetFreq());
    }
    return ZR_OK;
}

int32_t CZrMediaDesc::SetVideoHead(const CZrVideoHead* head) {
    if (head == nullptr) return ZR_EINVAL;
    // Cloning before the release keeps the old head in place when the clone fails, and allows head
    // to be the current videoHead.
    CZrVideoHead* copy = static_cast<CZrVideoHead*>(head->Clone());
    if (copy == nullptr) return ZR_ERROR;
    if (videoHead != nullptr) videoHead->Release();
    videoHead = copy;
    return ZR_OK;
}

int32_t CZrMediaDesc::SetupAudio(uint16_t codec, uint16_t channels, uint32_t frequency) {
    if (audioHead != nullptr) audioHead->Release();
    audioHead = new CZrAudioHead(codec, channels, frequency);
    return ZR_OK;
}

int32_t CZrMediaDesc::SetupVideo(uint16_t codec, uint16_t width, uint16_t height) {
    if (videoHead != nullptr) videoHead->Release();
    videoHead = new CZrPlainVideoHead(codec, width, height);
    return ZR_OK;
}

CZrMediaDesc::~CZrMediaDesc() {
    if (videoHead != nullptr) videoHead->Release();
    if (audioHead != nullptr) audioHead->Release();
}
