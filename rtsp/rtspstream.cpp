// CRTSPClient: the stream operations the host calls and the events the session delivers.
#include "rtsp/rtspclient.h"

#include "rtp/rtpmedia.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtsppool.h"
#include "support/zrprintf.h"
#include "support/zrtime.h"

namespace {

// Error value of a STREAM_EVENT_STATE message for the return code behind it.
int32_t StateError(int32_t result) {
    switch (result) {
        case ZR_OK:
            return ZR_STATE_OK;
        case ZR_EAUTH:
            return ZR_STATE_AUTH;
        case ZR_ETIMEOUT:
            return ZR_STATE_TIMEOUT;
        default:
            return ZR_STATE_FAILED;
    }
}

}  // namespace

// The reference count does not govern a stream's life: Release stops and deletes it. From an
// observer inside this client's callback, the callback deletes it once it has unwound.
int32_t CRTSPClient::Release() {
    if (IsInOwnCallback(this)) {
        Stop();
        releasePending = true;
        return ZR_OK;
    }
    Stop();
    delete this;
    return ZR_OK;
}

int32_t CRTSPClient::SetUrl(const char* text) {
    hostUrl = text;
    return IZrStream::SetUrl(text);
}

int32_t CRTSPClient::Open(const CZrUrl& value) {
    hostUrl = value;
    url = value;
    return Start();
}

// kbit/s of 1000 bits, as hosts show and compare rates, rounded.
uint32_t CRTSPClient::GetBitRate() {
    return (bitRate->GetRate(0) + 500) / 1000;
}

int32_t CRTSPClient::GetMediaDesc(CZrMediaDesc** out) {
    if (out == nullptr) return ZR_EINVAL;
    CZrGuard guard(mediaLock);
    *out = nullptr;
    if (mediaDesc == nullptr) return ZR_ENOTREADY;
    *out = mediaDesc->Clone();
    return *out != nullptr ? ZR_OK : ZR_ERROR;
}

int32_t CRTSPClient::GetKeyFrame(CPacket** out) {
    if (out == nullptr) return ZR_EINVAL;
    CZrGuard guard(mediaLock);
    *out = lastKeyFrame;
    if (lastKeyFrame == nullptr) return ZR_ENOTREADY;
    lastKeyFrame->AddRef();
    return ZR_OK;
}

int32_t CRTSPClient::OnFrame(CPacket* packet) {
    if (packet == nullptr) return ZR_EINVAL;
    bitRate->Update(packet->FrameGetLength(), 0);
    if (packet->FrameIsVideo() && firstFrameTime == 0) {
        firstFrameTime = CZrTime::GetTimeMS();
        ZrPrintf("CRTSPClient::Startup Time = %.3f ms\n", double(firstFrameTime - connectTime));
    }

    mediaLock.Enter(-1);
    if (mediaDesc == nullptr) mediaDesc = CZrMediaDesc::Create(1);
    // Every JPEG frame is a whole picture, a key frame for the host.
    if (packet->FrameIsVideo() &&
        (packet->FrameIsKey() || packet->FrameGetType() == FRAME_TYPE_JPEG)) {
        packet->AddRef();
        if (lastKeyFrame != nullptr) lastKeyFrame->Release();
        lastKeyFrame = packet;
        if (mediaDesc != nullptr) DescribeKeyFrame(packet);
    } else if (packet->FrameIsAudio()) {
        if (mediaDesc != nullptr && mediaDesc->GetAudioHead() == nullptr) mediaDesc->Setup(packet);
    }
    mediaLock.Leave();

    // Observers run without the media lock, so they may query the stream.
    signal.Commit(static_cast<IZrStream*>(this), STREAM_EVENT_FRAME, packet, nullptr);
    dataTimer.Setup(kFrameDataTimeoutMs);
    return ZR_OK;
}

// The description follows the picture size of the key frames: an SDP without parameter sets
// described the video as 0x0 until the first key frame brought them in band, a key frame may
// bring sets of another size, and a JPEG stream has no codec head, only the size of each frame.
void CRTSPClient::DescribeKeyFrame(const CPacket* packet) {
    const uint16_t w = packet->FrameGetWidth(), h = packet->FrameGetHeight();
    const CZrVideoHead* described = mediaDesc->GetVideoHead();
    if (described != nullptr && described->GetWidth() == w && described->GetHeight() == h) return;
    CRTPMedia* media = videoTrack != nullptr ? videoTrack->media : nullptr;
    CZrVideoHead* head = media != nullptr ? media->GetVideoHead() : nullptr;
    if (head != nullptr && head->GetWidth() == w && head->GetHeight() == h)
        mediaDesc->SetVideoHead(head);
    else if (described == nullptr || (w != 0 && h != 0))
        mediaDesc->SetupVideo(head != nullptr ? head->GetCodec() : packet->FrameGetCodec(), w, h);
}

int32_t CRTSPClient::Notify(uint32_t code, int32_t result) {
    CZrMsg message;
    message.url = redirectHops != 0 ? attemptUrl : url;  // the stream's URL, not a Location
    message.SetError(code == STREAM_EVENT_STATE ? StateError(result) : 0);
    signal.Commit(static_cast<IZrStream*>(this), code, &message, nullptr);
    return ZR_OK;
}
