// CRTSPClient as the host sees it: construction, Start, Stop, Release, the queries, and the
// events the session delivers.
#include "rtsp/rtspclient.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
        case ZR_ECERTIFICATE:
            return ZR_STATE_CERTIFICATE;
        default:
            return ZR_STATE_FAILED;
    }
}

}  // namespace

CRTSPClient::CRTSPClient() : bitRate(new CNETBitRate(1000, 5000)) {
    MakeReportIdentity();
}

// Whatever a session still holds when it is deleted without its stop step (a host that deletes
// a stream it never stopped) is let go here, without network traffic.
CRTSPClient::~CRTSPClient() {
    delete audioTrack;
    delete videoTrack;
    if (mediaDesc != nullptr) mediaDesc->Release();
    if (lastKeyFrame != nullptr) lastKeyFrame->Release();
    free(sessionControl);
    free(connectionAddress);
    free(sessionId);
    delete bitRate;
}

const char* CRTSPClient::GetProtocol() {
    return "rtsp";
}

namespace {
class ControlTurn {
public:
    explicit ControlTurn(CRTSPClient* c) : client(IsInOwnCallback(c) ? nullptr : c) {
        if (client) client->controlLock.Enter(-1);
    }
    ~ControlTurn() { Leave(); }
    // Ends the turn early: once the stream is registered, its observer may release it at any
    // moment, so nothing of it is touched after this.
    void Leave() {
        if (client) client->controlLock.Leave();
        client = nullptr;
    }
    ControlTurn(const ControlTurn&) = delete;
    ControlTurn& operator=(const ControlTurn&) = delete;

private:
    CRTSPClient* client;
};
}  // namespace

int32_t CRTSPClient::Start() {
    ControlTurn turn(this);
    WaitForDeferredStop(this);
    bool started;
    {
        CZrGuard guard(PoolLock());
        started = running;
    }
    if (started) {
        Notify(STREAM_EVENT_STATE, ZR_ENOTREADY);
        return ZR_ENOTREADY;
    }
    facts.Forget();  // nothing the host is told comes from an earlier run
    const char* scheme = hostUrl.GetScheme();
    if (CZrString::IsEmpty(hostUrl.GetConnectHost()) || hostUrl.GetPort() == 0 ||
        scheme == nullptr) {
        // An IPv6 address outside its brackets, or brackets that do not close on the address.
        const char* host = hostUrl.GetRequestUrl();
        if (std::strchr(host, '[') != nullptr || std::strchr(host, ']') != nullptr)
            ZrPrintf(
                "RTSP Client(%s): Bad host: an IPv6 address is written [addr] or "
                "[addr%%25zone], then :port or nothing.\n",
                host);
        Notify(STREAM_EVENT_STATE, ZR_EINVAL);
        return ZR_EINVAL;
    }
    // The scheme chooses the transport and is compared with case: "RTSP" is not one of them.
    static const struct {
        const char* scheme;
        int32_t mode;
    } kSchemes[] = {{"rtspu", TRANSPORT_UDP},
                    {"rtspm", TRANSPORT_MULTICAST},
                    {"rtsph", TRANSPORT_HTTP},
                    {"rtsps", TRANSPORT_TCP},
                    {"rtsp", TRANSPORT_TCP}};
    int32_t mode = 0;
    for (const auto& s : kSchemes) {
        if (std::strcmp(scheme, s.scheme) == 0) {
            mode = s.mode;
            break;
        }
    }
    if (mode == 0) return ZR_ENOTSUP;
    transportMode = mode;
    secure = std::strcmp(scheme, "rtsps") == 0;

    // Every request names an rtsp URL, whatever scheme chose the transport; over TLS an rtsps
    // URL, which also keeps its default port (322). The host's URL is left as it is, so that a
    // Start after a Stop chooses the same transport again.
    const char* rest = CZrString::Find("://", hostUrl.GetText(), 0);
    if (rest == nullptr) return ZR_EINVAL;
    std::string text = std::string(secure ? "rtsps" : "rtsp") + rest;
    url = text.c_str();
    options = CRTSPUrlOptions();
    for (const std::string& fault : ReadUrlOptions(hostUrl.GetFragment(), options))
        ZrPrintf("RTSP Client(%s): %s\n", url.GetRequestUrl(), fault.c_str());
    if (secure) tls.Prepare(options.verifyTls && options.pinSha256.empty());

    control.recvBuffer.Init(kRecvBufferSize);
    ForgetRetries();
    keepAliveMethod = 0;

    CZrGuard guard(PoolLock());
    // From here on the turn ends while the pool lock is still held: an observer's Release, on
    // the worker, needs that lock before it can free the stream.
    turn.Leave();
    if (running) return ZR_OK;
    if (workerPool == nullptr) {
        // A Start from an observer, after a Stop there that let the pool go, keeps the pool whose
        // worker runs that observer, so that no second thread ever calls the same callback.
        if (RetiringPool()) {
            PoolOwner() = RetiringPool();
        } else {
            PoolOwner() = NewWorkerPool();
        }
        workerPool = PoolOwner().get();
    }
    int32_t r = workerPool->Attach(PoolObject(this), PoolCallback());
    if (r < 0) {
        if (runningClients <= 0) {
            workerPool = nullptr;
            PoolOwner().reset();
        }
        return r;
    }
    running = true;
    ++runningClients;
    return r;
}

int32_t CRTSPClient::Stop() {
    ControlTurn turn(this);
    const bool own = IsInOwnCallback(this);
    if (!own) WaitForDeferredStop(this);
    // A copy of the pool's reference: this stop may detach from the pool after another thread's
    // stop of the last client has already let go of it.
    std::shared_ptr<CZrThreadPool> pool;
    {
        CZrGuard guard(PoolLock());
        if (!running) {
            turn.Leave();  // not registered: its own observer may be releasing it
            return ZR_OK;
        }
        running = false;
        if (runningClients > 0 && workerPool != nullptr) {
            --runningClients;
            pool = PoolOwner();
            if (runningClients <= 0) {
                workerPool = nullptr;
                PoolOwner().reset();
            }
        }
    }
    // Never wait for the worker while holding the pool lock: an observer on the worker may be
    // stopping a stream of its own and need the lock.
    if (pool) pool->Detach(PoolObject(this), PoolCallback());
    if (own) {
        // Called from an observer inside this client's callback: Detach returned at once, and
        // the callback still uses the connection and the tracks. It closes the session when it
        // unwinds; the pool, if this was its last client, goes then too.
        if (pool && pool->IsWorkerThread()) RetiringPool() = pool;
        stopPending = true;
        MarkDeferredStop(this);
        return ZR_OK;
    }
    // The pool's worker finishes what the TEARDOWN left to write, the last stream's too.
    OnStop();
    ReleasePool(pool);
    connectTime = 0;
    firstFrameTime = 0;
    return ZR_OK;
}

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
    // The facts are the worker's to read: a host thread's Start that is refused (already
    // running, a bad URL) posts its event without them.
    if (!IsInOwnCallback(this)) {
        signal.Commit(static_cast<IZrStream*>(this), code, &message, nullptr);
        return ZR_OK;
    }
    ZrStreamFacts known = BuildStreamFacts(*this);
    signal.Commit(static_cast<IZrStream*>(this), code, &message, &known);
    return ZR_OK;
}
