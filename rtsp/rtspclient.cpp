// CRTSPClient: construction, Start and Stop, the worker callback, connect, close and one pass.
#include "rtsp/rtspclient.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/socket.h>

#include "rtp/rtpmedia.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtsppool.h"
#include "support/zrprintf.h"
#include "support/zrtime.h"

namespace {

// The client whose pool callback runs on this thread, or null. Tells Stop and Release that they
// were called from an observer inside that callback, without reading another thread's state.
thread_local CRTSPClient* callbackClient = nullptr;

// A pool whose last client was stopped from inside its callback on this, the pool's own worker.
// It is destroyed when that callback has unwound, or taken over by a Start from the same callback.
thread_local std::shared_ptr<CZrThreadPool> retiringPool;

// Clients whose Stop was called from inside their own callback and complete it when it unwinds.
// Other threads that Start, Stop or Release such a client wait for that first. Never destroyed:
// a pool that ends itself from its own worker may still be leaving here while the process exits.
struct DeferredStops {
    std::mutex lock;
    std::condition_variable done;
    std::vector<const CRTSPClient*> clients;

    bool Has(const CRTSPClient* client) const {
        return std::find(clients.begin(), clients.end(), client) != clients.end();
    }
};

DeferredStops& Deferred() {
    static DeferredStops* deferred = new DeferredStops();
    return *deferred;
}

void MarkDeferred(const CRTSPClient* client) {
    DeferredStops& d = Deferred();
    std::lock_guard<std::mutex> lock(d.lock);
    if (!d.Has(client)) d.clients.push_back(client);
}

// The key only: the client may already be deleted.
void FinishDeferred(const CRTSPClient* client) {
    DeferredStops& d = Deferred();
    {
        std::lock_guard<std::mutex> lock(d.lock);
        d.clients.erase(std::remove(d.clients.begin(), d.clients.end(), client), d.clients.end());
    }
    d.done.notify_all();
}

void WaitDeferred(const CRTSPClient* client) {
    DeferredStops& d = Deferred();
    std::unique_lock<std::mutex> lock(d.lock);
    d.done.wait(lock, [&] { return !d.Has(client); });
}

// The pool calls the client through its CRTSPSocket part; the virtual callback reaches the
// client's override.
CZrObject* PoolObject(CRTSPClient* client) {
    return static_cast<CZrObject*>(static_cast<CRTSPSocket*>(client));
}

ZrPoolCallback PoolCallback() {
    return static_cast<ZrPoolCallback>(&CRTSPSocket::OnPoolCallback);
}

// A connect that failed, at its start or later: reported with -1 whatever its cause, and the
// next attempt waits out the reconnect delay.
void OnConnectFailed(CRTSPClient& c, uint32_t& wait) {
    // A start that failed after one connection opened (the tunnel's other one failed) must not
    // leave a connection with no request outstanding.
    c.OnStop();
    c.Notify(STREAM_EVENT_STATE, ZR_ERROR);
    if (c.stopPending) return;
    c.reconnectTimer.Setup(CRTSPClient::kReconnectDelayMs);
    wait = CRTSPClient::kReconnectDelayMs;
}

// One visit of the worker: wait out the reconnect delay, start a connect, move it on, or run a
// pass. Returns early when an observer stopped the session from inside an event.
// The worker calls the session again when a handle it offered is ready or after `wait`, which
// is set to the time left before its next timer (reconnect delay, data timer, keep-alive).
void ServePass(CRTSPClient& c, uint32_t& wait) {
    if (c.reconnectTimer.duration != 0 && !c.reconnectTimer.Check(0, false)) {
        wait = std::max<uint32_t>(c.reconnectTimer.Remaining(), 1);
        return;
    }
    switch (c.GetPhase()) {
        case PHASE_WAITING:
            c.reconnectTimer.duration = 0;
            if (c.OnStart() != 0) {
                OnConnectFailed(c, wait);
                return;
            }
            if (c.stopPending) return;
            if (c.GetPhase() > PHASE_CONNECTING) break;
            wait = c.ConnectRemainingMs();
            c.OfferWakeHandles();
            return;
        case PHASE_RESOLVING:
        case PHASE_CONNECTING: {
            int32_t r = c.OnConnecting();
            if (c.stopPending) return;
            if (r < 0) {
                OnConnectFailed(c, wait);
                return;
            }
            if (r == CZrSocketTCP::kPending) {
                wait = c.ConnectRemainingMs();
                c.OfferWakeHandles();
                return;
            }
            break;
        }
        default:
            break;
    }
    int32_t p = c.Poll();
    if (c.stopPending) return;
    if (p < 0) {
        // A server that closes the connection after its 401 is asked again at once, and a
        // redirect is followed at once.
        const bool atOnce = p == ZR_ERROR && c.ReconnectsAtOnce();
        c.carryChallenge = atOnce && c.RetriesChallengeOnNewConnection();
        c.OnStop();
        wait = 0;
        if (atOnce) return;
        c.Notify(STREAM_EVENT_BROKEN, ZR_ERROR);
        if (c.stopPending) return;
        c.reconnectTimer.Setup(c.RetryDelayMs());
        wait = c.reconnectTimer.Remaining();
        return;
    }
    wait = c.NextTimerMs();
    c.OfferWakeHandles();
}

}  // namespace

bool IsInOwnCallback(const CRTSPClient* client) {
    return callbackClient == client;
}

void WaitForDeferredStop(const CRTSPClient* client) {
    if (!IsInOwnCallback(client)) WaitDeferred(client);
}

CRTSPClient::CRTSPClient() : bitRate(new CNETBitRate(1000, 5000)) {}

// Whatever a session still holds when it is deleted without its stop step (a host that deletes
// a stream it never stopped) is let go here, without network traffic.
CRTSPClient::~CRTSPClient() {
    delete postConnection;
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
    const char* scheme = hostUrl.GetScheme();
    if (CZrString::IsEmpty(hostUrl.GetConnectHost()) || hostUrl.GetPort() == 0 ||
        scheme == nullptr) {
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

    // Every request names an rtsp URL, whatever scheme chose the transport. The host's URL is
    // left as it is, so that a Start after a Stop chooses the same transport again.
    const char* rest = CZrString::Find("://", hostUrl.GetText(), 0);
    if (rest == nullptr) return ZR_EINVAL;
    std::string text = std::string("rtsp") + rest;
    url = text.c_str();

    recvBuffer.Init(kRecvBufferSize);
    ForgetRetries();

    CZrGuard guard(PoolLock());
    // From here on the turn ends while the pool lock is still held: an observer's Release, on
    // the worker, needs that lock before it can free the stream.
    turn.Leave();
    if (running) return ZR_OK;
    if (workerPool == nullptr) {
        // A Start from an observer, after a Stop there that let the pool go, keeps the pool whose
        // worker runs that observer, so that no second thread ever calls the same callback.
        if (retiringPool) {
            PoolOwner() = retiringPool;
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
    if (!own) WaitDeferred(this);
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
        if (pool && pool->IsWorkerThread()) retiringPool = pool;
        stopPending = true;
        MarkDeferred(this);
        return ZR_OK;
    }
    // The pool's worker finishes what the TEARDOWN left to write, the last stream's too.
    OnStop();
    ReleasePool(pool);
    connectTime = 0;
    firstFrameTime = 0;
    return ZR_OK;
}

int32_t CRTSPClient::OnPoolCallback(CZrMessageT*, uint32_t, uint32_t& wait) {
    CRTSPClient* outer = callbackClient;
    callbackClient = this;
    inCallback = true;
    {
        CZrReport::Scope scope(&report);
        ServePass(*this, wait);
    }
    // Called again when a count of diagnostics left out is due.
    wait = std::min(wait, std::max<uint32_t>(report.NextFlushMs(), 1));
    inCallback = false;
    callbackClient = outer;

    const bool deferred = stopPending;
    if (deferred) {
        stopPending = false;
        OnStop();
        connectTime = 0;
        firstFrameTime = 0;
    }
    const CRTSPClient* key = this;
    if (releasePending) delete this;  // the last touch of the object
    if (deferred) FinishDeferred(key);
    ReleasePool(retiringPool);
    return ZR_OK;
}

int32_t CRTSPClient::OnStart() {
    state = RTSP_IDLE;
    cseq = 1;
    keepAliveTimer.duration = 0;
    sendBuffer.Empty(false);
    recvBuffer.Empty(false);
    command.Reset();
    BeginConnection();

    int32_t r = StartConnect(url.GetConnectHost(), url.GetPort());
    if (r != 0) return r;
    if (transportMode == TRANSPORT_HTTP) {
        MakeTunnelCookie();
        delete postConnection;
        postConnection = new CZrSocketTCP();
        r = postConnection->StartConnect(url.GetConnectHost(), url.GetPort());
        if (r != 0) return r;
    }
    r = OnConnecting();
    return r == CZrSocketTCP::kPending ? 0 : r;
}

int32_t CRTSPClient::OnConnecting() {
    int32_t r = FinishConnect();
    if (r < 0) return r;
    if (transportMode == TRANSPORT_HTTP) {
        if (postConnection == nullptr) return ZR_ERROR;
        int32_t post = postConnection->FinishConnect();
        if (post < 0) return post;
        if (post == CZrSocketTCP::kPending) r = post;
    }
    if (r == CZrSocketTCP::kPending) return r;

    if (transportMode == TRANSPORT_TCP) {
        // Interleaved media arrives on this connection: room for it between passes.
        int size = int(kRecvBufferSize);
        setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    dataTimer.Setup(kConnectDataTimeoutMs);
    connectTime = CZrTime::GetTimeMS();
    ZrPrintf("RTSP Client(%s): OnStart.\n", url.GetRequestUrl());
    return transportMode == TRANSPORT_HTTP ? SendTunnelGet() : SendDescribe();
}

RTSPPhase CRTSPClient::GetPhase() const {
    const bool postConnecting = postConnection != nullptr && postConnection->IsConnecting();
    if (IsConnecting() || postConnecting) {
        bool writable = false, postWritable = false;
        if (IsConnecting()) GetConnectHandle(writable);
        if (postConnecting) postConnection->GetConnectHandle(postWritable);
        const bool resolving = (IsConnecting() && !writable) || (postConnecting && !postWritable);
        return resolving ? PHASE_RESOLVING : PHASE_CONNECTING;
    }
    if (handle == -1) return PHASE_WAITING;
    switch (state) {
        case RTSP_TUNNEL_GET:
        case RTSP_TUNNEL_POST:
            return PHASE_TUNNEL;
        case RTSP_DESCRIBE:
            return PHASE_DESCRIBING;
        case RTSP_SETUP:
            return PHASE_SETTING_UP;
        default:
            break;
    }
    const bool playing = (videoTrack != nullptr && videoTrack->state == TRACK_PLAYING) ||
                         (audioTrack != nullptr && audioTrack->state == TRACK_PLAYING);
    return playing ? PHASE_PLAYING : PHASE_SETTING_UP;
}

int32_t CRTSPClient::OnStop() {
    SendTeardown();
    // What the connections could not take at once is written by the worker's later passes.
    CloseAfterSend(kTeardownLimitMs);
    if (postConnection != nullptr) postConnection->CloseAfterSend(kTeardownLimitMs);
    delete postConnection;
    postConnection = nullptr;
    state = RTSP_IDLE;
    cseq = 1;
    sendBuffer.Empty(false);
    recvBuffer.Empty(false);
    command.Reset();
    if (!carryChallenge) authen.Reset();
    free(sessionControl);
    sessionControl = nullptr;
    free(connectionAddress);
    connectionAddress = nullptr;
    free(sessionId);
    sessionId = nullptr;
    sessionTimeout = 0;
    keepAliveMethod = 0;
    {
        CZrGuard guard(mediaLock);
        delete audioTrack;
        audioTrack = nullptr;
        delete videoTrack;
        videoTrack = nullptr;
        if (mediaDesc != nullptr) mediaDesc->Release();
        mediaDesc = nullptr;
        if (lastKeyFrame != nullptr) lastKeyFrame->Release();
        lastKeyFrame = nullptr;
    }
    if (!CZrString::IsEmpty(url.GetRequestUrl()))
        ZrPrintf("RTSP Client(%s): OnStop.\n", url.GetRequestUrl());
    connectTime = 0;
    firstFrameTime = 0;
    return ZR_OK;
}

void CRTSPClient::OfferWakeHandles() const {
    for (const CZrSocketTCP* connection : {static_cast<const CZrSocketTCP*>(this),
                                           static_cast<const CZrSocketTCP*>(postConnection)}) {
        if (connection == nullptr || !connection->IsConnecting()) continue;
        bool writable = false;
        const int h = connection->GetConnectHandle(writable);
        CZrThreadPool::Watch(h, writable ? POLLOUT : POLLIN);
    }
    if (handle == -1 || IsConnecting()) return;
    // A frame half read makes its handle one to let fill: the track's own socket, or the
    // connection that carries the track interleaved.
    bool interleavedFilling = false;
    for (const CRTPSocket* track : {videoTrack, audioTrack}) {
        if (track == nullptr) continue;
        const short filling = track->media != nullptr && track->media->AwaitsFrameEnd()
                                  ? CZrThreadPool::kFilling
                                  : 0;
        pollfd fds[CRTPSocket::kMaxPollFds];
        const int32_t n = track->AddPollFds(fds, CRTPSocket::kMaxPollFds);
        if (n == 0) interleavedFilling = interleavedFilling || filling != 0;
        for (int32_t i = 0; i < n; ++i)
            CZrThreadPool::Watch(fds[i].fd,
                                 short(POLLIN | CZrThreadPool::kNoGather | (i == 0 ? filling : 0)));
    }
    CZrThreadPool::Watch(handle, short(POLLIN | (IsSending() ? POLLOUT : 0) |
                                       (interleavedFilling ? CZrThreadPool::kFilling : 0)));
    if (postConnection != nullptr && postConnection->IsSending())
        CZrThreadPool::Watch(postConnection->GetHandle(), POLLOUT);
}

uint32_t CRTSPClient::ConnectRemainingMs() const {
    uint32_t left = ConnectRemaining();
    if (postConnection != nullptr && postConnection->IsConnecting())
        left = std::max(left, postConnection->ConnectRemaining());
    return std::max<uint32_t>(left, 1);
}

uint32_t CRTSPClient::NextTimerMs() const {
    uint32_t next = kIdleWaitMs;
    for (const CZrTimeout* t : {&dataTimer, &keepAliveTimer})
        if (t->duration != 0) next = std::min(next, t->Remaining());
    // Packets a UDP track holds for reordering go on when their wait ends, datagram or not.
    for (const CRTPSocket* track : {videoTrack, audioTrack}) {
        int32_t held = track != nullptr ? track->reorder.WaitMs() : -1;
        if (held >= 0) next = std::min(next, uint32_t(held));
        // A track whose last read filled a batch is read again in the next round, at once.
        if (track != nullptr && track->ReadsAgainAtOnce()) next = 0;
    }
    return next;
}

int32_t CRTSPClient::Poll() {
    const RTSPPhase phase = GetPhase();
    if (phase == PHASE_RESOLVING || phase == PHASE_CONNECTING) {
        int32_t r = OnConnecting();
        return r == CZrSocketTCP::kPending ? 0 : r;
    }
    if (handle == -1) {
        Notify(STREAM_EVENT_STATE, ZR_ENOTREADY);
        return ZR_ENOTREADY;
    }
    int32_t r = PollConnection();
    if (r < 0 || stopPending) return r;
    // Judged after the pass has read what was waiting: a late pass does not turn frames that
    // arrived in time into a timeout.
    if (dataTimer.Check(0, false)) {
        ZrPrintf("RTSP Client(%s): Timeout.\n", url.GetRequestUrl());
        Notify(STREAM_EVENT_STATE, ZR_ETIMEOUT);
        return ZR_ETIMEOUT;
    }
    return r;
}

// The pass itself: keep-alive, the tracks' datagrams, the tunnel's POST connection, then the
// control connection's writes and reads.
int32_t CRTSPClient::PollConnection() {
    // One keep-alive at a time: queuing it disarms the timer and its reply arms it again.
    if (keepAliveTimer.Check(0, false)) SendKeepAlive();

    // One wait per pass for the control connection and every socket the tracks read.
    const bool sending = IsSending();
    pollfd entries[1 + 2 * CRTPSocket::kMaxPollFds];
    const int32_t room = int32_t(sizeof(entries) / sizeof(entries[0]));
    entries[0] = {handle, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    int32_t count = 1;
    const int32_t videoFirst = count;
    const int32_t videoCount =
        videoTrack != nullptr ? videoTrack->AddPollFds(entries + count, room - count) : 0;
    count += videoCount;
    const int32_t audioFirst = count;
    const int32_t audioCount =
        audioTrack != nullptr ? audioTrack->AddPollFds(entries + count, room - count) : 0;
    count += audioCount;
    // The worker's last wait answers for the handles it watches; only new ones are polled.
    int n = CZrThreadPool::PollReady(entries, count);
    const bool waitFailed = n < 0 && errno != EINTR;
    if (n <= 0) {
        for (int32_t i = 0; i < count; ++i)
            entries[i].revents = 0;
    }

    // Only datagrams count as activity; the control connection's traffic does not.
    int32_t activity = 0;
    if (videoCount > 0 && videoTrack->OnPollReady(entries + videoFirst, videoCount) > 0)
        activity = 1;
    DrainFrames(videoTrack);
    if (stopPending) return activity;
    if (audioCount > 0 && audioTrack->OnPollReady(entries + audioFirst, audioCount) > 0)
        activity = 1;
    DrainFrames(audioTrack);
    if (stopPending) return activity;

    if (transportMode == TRANSPORT_HTTP && postConnection != nullptr &&
        postConnection->IsSending()) {
        int32_t r = postConnection->OnSend(nullptr);
        if (r < 0) {
            Notify(STREAM_EVENT_STATE, r);
            return ZR_ERROR;
        }
        // The tunnel's POST head has gone out: the session's requests may follow.
        if (!postConnection->IsSending() && state == RTSP_TUNNEL_POST) {
            r = SendDescribe();
            if (r < 0) {
                Notify(STREAM_EVENT_STATE, r);
                return ZR_ERROR;
            }
        }
    }

    if (waitFailed) return ZR_ERROR;
    const short reported = entries[0].revents;
    if (reported == 0) return activity;
    if ((reported & POLLNVAL) != 0) return ZR_ERROR;

    ZrPollSet readSet, writeSet;
    readSet.handle = handle;
    readSet.ready = (reported & (POLLIN | POLLHUP | POLLERR)) != 0;
    writeSet.handle = handle;
    writeSet.ready = sending && (reported & POLLOUT) != 0;

    // A connection the server closed after its 401 is no failure, nor one left for a redirect:
    // the next connection follows at once.
    int32_t r = OnSend(&writeSet);
    if (r == 0) r = OnRecv(&readSet);
    if (r != 0) {
        if (!ReconnectsAtOnce()) Notify(STREAM_EVENT_STATE, r);
        return ZR_ERROR;
    }
    return activity;
}

int32_t CRTSPClient::OnVideoHead(CZrVideoHead*) {
    return ZR_OK;
}
