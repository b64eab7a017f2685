// CRTSPClient on the worker: its visits, the phase handlers, connect and the stop step, the
// registrations of its handles and timers, and the pass.
#include "rtsp/rtspclient.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

#include "rtp/rtpmedia.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtsppool.h"
#include "support/zrprintf.h"
#include "support/zrtime.h"

namespace {

// A connect that failed, at its start or later: reported with -1 whatever its cause (a refused
// certificate apart, which has its own code), and the next attempt waits out the reconnect
// delay.
void OnConnectFailed(CRTSPClient& c, int32_t cause) {
    // A start that failed after one connection opened (the tunnel's other one failed) must not
    // leave a connection with no request outstanding.
    c.OnStop();
    c.Notify(STREAM_EVENT_STATE, cause == ZR_ECERTIFICATE ? cause : ZR_ERROR);
    if (c.stopPending) return;
    c.reconnectTimer.Setup(CRTSPClient::kReconnectDelayMs);
}

// The handle is one of the sockets the track reads now.
bool ReadsFrom(const CRTPSocket& track, int fd) {
    int fds[CRTPSocket::kMaxHandles];
    const int n = track.Handles(fds, CRTPSocket::kMaxHandles);
    return std::find(fds, fds + n, fd) != fds + n;
}

// A visit of the worker: the step runs with the session marked as inside its callback; then
// the session's handles and timers are brought in line with what it waits for, and a stop that
// an observer called inside the step completes (a release too, the object's last touch).
template <typename Step>
void Visit(CRTSPClient& c, int woke, Step step) {
    c.visits.fetch_add(1, std::memory_order_relaxed);
    {
        CallbackScope inside(&c);
        CZrReport::Scope scope(&c.report);
        step();
        if (!c.stopPending) c.SyncRegistrations(woke);
    }

    const bool deferred = c.stopPending;
    if (deferred) {
        c.stopPending = false;
        c.OnStop();
        c.connectTime = 0;
        c.firstFrameTime = 0;
    }
    const CRTSPClient* key = &c;
    if (c.releasePending) delete &c;
    if (deferred) FinishDeferredStop(key);
    ReleasePool(RetiringPool());
}

}  // namespace

// The pool calls this once, when the session is attached; from then on its handles and timers
// call it (SyncRegistrations keeps them).
int32_t CRTSPClient::OnPoolCallback(CZrMessageT*, uint32_t, uint32_t& wait) {
    wait = CZrThreadPool::kNoRecall;
    ForgetRegistrations();
    Visit(*this, -1, [this] { Serve(-1, 0); });
    return ZR_OK;
}

void CRTSPClient::OnHandleReady(int role, uint32_t events) {
    const int fd = watches[role].fd;
    Visit(*this, role, [this, fd, events] { Serve(fd, events); });
}

void CRTSPClient::OnTimerDue(int role) {
    timers[role].id = 0;
    Visit(*this, -1, [this] { Serve(-1, 0); });
}

void CRTSPClient::SetPhase(RTSPPhase next) {
    phase = next;
}

// One step of the session, by its phase. readyFd is the handle whose readiness (events) woke
// it, or -1 for a timer: every handle is then looked at now, and the data timer judged.
void CRTSPClient::Serve(int readyFd, uint32_t events) {
    switch (phase) {
        case PHASE_WAITING:
            OnWaitingStep();
            return;
        case PHASE_RESOLVING:
        case PHASE_CONNECTING:
        // After the connect, before DESCRIBE: driven by the events the handshake asks for.
        case PHASE_TLS_HANDSHAKE:
            OnConnectingStep();
            return;
        case PHASE_TUNNEL:
        case PHASE_DESCRIBING:
        case PHASE_SETTING_UP:
        case PHASE_PLAYING:
            OnSessionStep(readyFd, events);
            return;
    }
}

// The reconnect delay is over, or none runs: a new connection.
void CRTSPClient::OnWaitingStep() {
    if (reconnectTimer.duration != 0 && !reconnectTimer.Check(0, false)) return;
    reconnectTimer.duration = 0;
    const int32_t r = OnStart();
    if (r != 0) {
        OnConnectFailed(*this, r);
        return;
    }
    if (stopPending) return;
    if (phase >= PHASE_TUNNEL) OnSessionStep(-1, 0);
}

// The resolver answered, a connect socket turned writable, or the connect limit passed.
void CRTSPClient::OnConnectingStep() {
    int32_t r = OnConnecting();
    if (stopPending) return;
    if (r < 0) {
        OnConnectFailed(*this, r);
        return;
    }
    if (r != CZrSocketTCP::kPending) OnSessionStep(-1, 0);
}

// The connected phases (tunnel, describing, setting up, playing) share one pass: what the
// session reads and writes depends on the request outstanding and on the tracks, not on the
// phase, which follows the requests (FollowRequests).
void CRTSPClient::OnSessionStep(int readyFd, uint32_t events) {
    int32_t p = Pass(readyFd, events);
    if (stopPending) return;
    if (p >= 0) {
        FollowRequests();
        return;
    }
    // A server that closes the connection after its 401 is asked again at once, and a redirect
    // is followed at once.
    const bool atOnce = p == ZR_ERROR && ReconnectsAtOnce();
    carryChallenge = atOnce && RetriesChallengeOnNewConnection();
    OnStop();
    if (atOnce) return;  // the next connection in the next round
    Notify(STREAM_EVENT_BROKEN, ZR_ERROR);
    if (stopPending) return;
    reconnectTimer.Setup(RetryDelayMs());
}

void CRTSPClient::FollowRequests() {
    if (phase < PHASE_TUNNEL) return;
    switch (state) {
        case RTSP_TUNNEL_GET:
        case RTSP_TUNNEL_POST:
            SetPhase(PHASE_TUNNEL);
            return;
        case RTSP_DESCRIBE:
            SetPhase(PHASE_DESCRIBING);
            return;
        case RTSP_SETUP:
            SetPhase(PHASE_SETTING_UP);
            return;
        default:
            break;
    }
    const bool playing = (videoTrack != nullptr && videoTrack->state == TRACK_PLAYING) ||
                         (audioTrack != nullptr && audioTrack->state == TRACK_PLAYING);
    SetPhase(playing ? PHASE_PLAYING : PHASE_SETTING_UP);
}

int32_t CRTSPClient::OnStart() {
    state = RTSP_IDLE;
    cseq = 1;
    keepAliveTimer.duration = 0;
    control.sendBuffer.Empty(false);
    control.recvBuffer.Empty(false);
    command.Reset();
    BeginConnection();

    SetPhase(PHASE_RESOLVING);
    ChooseConnection();
    int32_t r = connection().StartConnect(url.GetConnectHost(), url.GetPort());
    if (r != 0) return r;
    r = OnConnecting();
    return r == CZrSocketTCP::kPending ? 0 : r;
}

// The tunnel for rtsph, TLS over the socket for rtsps, else the TCP socket itself.
void CRTSPClient::ChooseConnection() {
    active = transportMode == TRANSPORT_HTTP ? static_cast<CRTSPConnection*>(&tunnel) : &control;
    if (secure) {
        // The host checked is the one this connection goes to (a redirect's too).
        tls.Configure(url.GetConnectHost(), options.pinSha256, options.verifyTls,
                      url.GetRequestUrl());
        active = &tls;
    }
}

int32_t CRTSPClient::OnConnecting() {
    if (phase == PHASE_TLS_HANDSHAKE) return OnHandshaking();
    int32_t r = connection().FinishConnect();
    if (r < 0) return r;
    if (r == CZrSocketTCP::kPending) {
        // Resolving while any socket of the connection still waits for its addresses.
        SetPhase(connection().IsResolving() ? PHASE_RESOLVING : PHASE_CONNECTING);
        return r;
    }
    return OnHandshaking();
}

int32_t CRTSPClient::OnHandshaking() {
    SetPhase(PHASE_TLS_HANDSHAKE);
    int32_t r = connection().Handshake();
    if (r != 0) return r;

    if (transportMode == TRANSPORT_TCP) {
        // Interleaved media arrives on this connection: room for it between passes.
        control.SetReceiveBuffer(kRecvBufferSize);
    }
    dataTimer.Setup(kConnectDataTimeoutMs);
    connectTime = CZrTime::GetTimeMS();
    ZrPrintf("RTSP Client(%s): OnStart.\n", url.GetRequestUrl());
    if (transportMode == TRANSPORT_HTTP) {
        SetPhase(PHASE_TUNNEL);
        return SendTunnelGet();
    }
    SetPhase(PHASE_DESCRIBING);
    return SendDescribe();
}

int32_t CRTSPClient::OnStop() {
    // Before the connections close and the tracks go: nothing of this session stays watched.
    ForgetRegistrations();
    SetPhase(PHASE_WAITING);
    SendTeardown();
    // What the connection's sockets could not take at once is written by the worker's later
    // passes.
    connection().CloseAfterSend(control.sendBuffer, kTeardownLimitMs);
    state = RTSP_IDLE;
    cseq = 1;
    control.sendBuffer.Empty(false);
    control.recvBuffer.Empty(false);
    command.Reset();
    if (!carryChallenge && !transportSwitch) authen.Reset();
    free(sessionControl);
    sessionControl = nullptr;
    free(connectionAddress);
    connectionAddress = nullptr;
    free(sessionId);
    sessionId = nullptr;
    sessionTimeout = 0;
    reportDueMs = 0;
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

// What the session waits on, by role: a connect in progress awaits its resolver (readable) or
// its sockets (writable); a connected session its connection's handles (writable too while a
// request is queued, or while the connection holds bytes of its own), and every socket a
// playing track reads.
void CRTSPClient::WantedWatches(WatchSlot (&wanted)[kWatchRoles], bool withTracks) const {
    if (connection().IsConnecting() || phase >= PHASE_TLS_HANDSHAKE) {
        CRTSPConnection::Watch handles[CRTSPConnection::kMaxWatches];
        connection().Watches(handles, IsSending());
        for (int i = 0; i < CRTSPConnection::kMaxWatches; ++i) {
            if (handles[i].fd < 0) continue;
            wanted[WATCH_CONTROL + i].fd = handles[i].fd;
            wanted[WATCH_CONTROL + i].events = handles[i].events;
        }
    }
    if (phase < PHASE_TUNNEL || !withTracks) return;
    // Each track socket's handler reads that socket (OnHandleReady, then ReadTrack).
    const CRTPSocket* tracks[2] = {videoTrack, audioTrack};
    for (int i = 0; i < 2; ++i) {
        if (tracks[i] == nullptr) continue;
        int fds[CRTPSocket::kMaxHandles];
        const int n = tracks[i]->Handles(fds, CRTPSocket::kMaxHandles);
        for (int k = 0; k < n; ++k) {
            wanted[WATCH_VIDEO_RTP + 2 * i + k].fd = fds[k];
            wanted[WATCH_VIDEO_RTP + 2 * i + k].events = short(POLLIN | CZrThreadPool::kNoGather);
        }
    }
}

// The deadline (CZrTime ms, 0: none) of each timer role.
void CRTSPClient::WantedTimers(uint64_t (&due)[kTimerRoles]) const {
    // Read only where a span from now is wanted: a playing session's visit needs no clock.
    uint64_t clock = 0;
    auto now = [&clock] { return clock != 0 ? clock : (clock = CZrTime::GetTimeMS()); };
    if (phase == PHASE_WAITING)
        due[TIMER_RECONNECT] = reconnectTimer.duration != 0 ? reconnectTimer.deadline : now();
    if (phase == PHASE_RESOLVING || phase == PHASE_CONNECTING || phase == PHASE_TLS_HANDSHAKE)
        due[TIMER_CONNECT] = now() + ConnectRemainingMs();
    if (phase >= PHASE_TUNNEL) {
        // The deadline itself, not a span from now: traffic that wakes the session does not
        // move it, and a frame moves it on without touching the heap (the timer then finds time
        // left and is armed again for that).
        due[TIMER_DATA] = DataDeadlineMs();
        if (keepAliveTimer.duration != 0) due[TIMER_KEEPALIVE] = keepAliveTimer.deadline;
        // A track's deadline (packets a UDP track holds for reordering go on when their wait
        // ends): its timer's visit reads every handle, and the track meets it (OnDue).
        const CRTPSocket* tracks[2] = {videoTrack, audioTrack};
        for (int i = 0; i < 2; ++i)
            if (tracks[i] != nullptr) due[TIMER_VIDEO_HOLD + i] = tracks[i]->NextDueMs();
        if (phase == PHASE_PLAYING) due[TIMER_RTCP] = reportDueMs;
    }
    // A count of diagnostics left out is written when its period ends.
    const uint32_t flush = report.NextFlushMs();
    if (flush != UINT32_MAX) due[TIMER_REPORT] = now() + std::max<uint32_t>(flush, 1);
}

void CRTSPClient::SyncRegistrations(int woke) {
    // A track's read changes none of the sockets the tracks read (replies and timers do): a
    // visit one of them woke leaves their roles as they are.
    const bool tracksKept = woke >= WATCH_VIDEO_RTP && phase == PHASE_PLAYING;
    WatchSlot wanted[kWatchRoles];
    WantedWatches(wanted, !tracksKept);
    const int roles = tracksKept ? WATCH_VIDEO_RTP : kWatchRoles;
    for (int role = 0; role < roles; ++role) {
        WatchSlot& w = watches[role];
        const WatchSlot& d = wanted[role];
        // A handle closed since (CZrSocket::CloseHandle unwatches it) is no longer watched.
        const bool live = w.token != 0 && CZrThreadPool::IsWatching(w.token);
        if (live && w.fd == d.fd && w.events == d.events) continue;
        if (live && w.fd == d.fd && CZrThreadPool::Modify(d.fd, d.events)) {
            w.events = d.events;
            continue;
        }
        if (live) CZrThreadPool::Unwatch(w.fd);
        w = WatchSlot();
        if (d.fd < 0) continue;
        w.token = CZrThreadPool::Watch(d.fd, d.events,
                                       [this, role](uint32_t e) { OnHandleReady(role, e); });
        if (w.token != 0) w = WatchSlot{d.fd, d.events, w.token};
    }
    // A frame half read lets the worker wait a moment for its rest before it sleeps.
    for (const CRTPSocket* track : {videoTrack, audioTrack})
        if (track != nullptr && track->media != nullptr && track->media->AwaitsFrameEnd())
            CZrThreadPool::NoteFilling();

    uint64_t due[kTimerRoles] = {};
    WantedTimers(due);
    for (int role = 0; role < kTimerRoles; ++role) {
        TimerSlot& t = timers[role];
        if (due[role] == 0) {
            if (t.id != 0) CZrThreadPool::Disarm(t.id);
            t = TimerSlot();
            continue;
        }
        // A deadline that moved later (a frame moved the data timer on) leaves the timer as it
        // is: it fires, finds the time left, and is armed again for that.
        if (t.id != 0 && t.dueMs <= due[role]) continue;
        if (t.id != 0) CZrThreadPool::Disarm(t.id);
        t.id = CZrThreadPool::Arm([this, role] { OnTimerDue(role); }, due[role]);
        t.dueMs = due[role];
    }
}

void CRTSPClient::ForgetRegistrations() {
    for (WatchSlot& w : watches) {
        if (w.token != 0 && CZrThreadPool::IsWatching(w.token)) CZrThreadPool::Unwatch(w.fd);
        w = WatchSlot();
    }
    for (TimerSlot& t : timers) {
        if (t.id != 0) CZrThreadPool::Disarm(t.id);
        t = TimerSlot();
    }
}

uint32_t CRTSPClient::ConnectRemainingMs() const {
    return std::max<uint32_t>(connection().ConnectRemaining(), 1);
}

int32_t CRTSPClient::Poll() {
    return Pass(-1, 0);
}

int32_t CRTSPClient::Pass(int readyFd, uint32_t events) {
    if (phase == PHASE_RESOLVING || phase == PHASE_CONNECTING || phase == PHASE_TLS_HANDSHAKE) {
        int32_t r = OnConnecting();
        return r == CZrSocketTCP::kPending ? 0 : r;
    }
    if (control.handle == -1) {
        Notify(STREAM_EVENT_STATE, ZR_ENOTREADY);
        return ZR_ENOTREADY;
    }
    int32_t r = PollConnection(readyFd, events);
    if (r < 0 || stopPending) return r;
    if (EndedByBye()) {
        // The server ended the stream: reported as a closed connection is, without waiting
        // for the data timer.
        ZrPrintf("RTSP Client(%s): Every source said BYE.\n", url.GetRequestUrl());
        Notify(STREAM_EVENT_STATE, ZR_ERROR);
        return ZR_ERROR;
    }
    if (readyFd >= 0) return r;
    if (reportDueMs != 0 && CZrTime::GetTimeMS() >= reportDueMs) SendReports();
    // Judged by a pass that has read what was waiting on every handle: a late pass does not
    // turn frames that arrived in time into a timeout.
    if (UdpBlackholed()) return ZR_ERROR;
    if (dataTimer.Check(0, false)) {
        ZrPrintf("RTSP Client(%s): Timeout.\n", url.GetRequestUrl());
        Notify(STREAM_EVENT_STATE, ZR_ETIMEOUT);
        return ZR_ETIMEOUT;
    }
    return r;
}

int32_t CRTSPClient::ReadTrack(CRTPSocket* track, int fd) {
    const int32_t r = fd >= 0 ? track->OnReadable(fd) : track->OnDue();
    DrainFrames(track);
    return r;
}

int32_t CRTSPClient::ReadTracksNow(bool& failed) {
    CRTPSocket* tracks[2] = {videoTrack, audioTrack};
    int fds[2 * CRTPSocket::kMaxHandles];
    int counts[2] = {};
    int total = 0;
    for (int i = 0; i < 2; ++i) {
        counts[i] = tracks[i] != nullptr ? tracks[i]->Handles(fds + total, CRTPSocket::kMaxHandles)
                                         : 0;
        total += counts[i];
    }
    if (total == 0) return 0;
    // One readiness check over both tracks' sockets.
    uint32_t ready = 0;
    if (CZrThreadPool::ReadableNow(fds, total, ready) < 0 && errno != EINTR) failed = true;
    int32_t activity = 0;
    for (int i = 0, first = 0; i < 2; first += counts[i], ++i) {
        if (counts[i] == 0) continue;
        bool read = false;
        for (int k = first; k < first + counts[i]; ++k) {
            if ((ready & (1u << k)) == 0) continue;
            read = true;
            if (ReadTrack(tracks[i], fds[k]) > 0) activity = 1;
            if (stopPending) return activity;
        }
        if (!read) ReadTrack(tracks[i], -1);
        if (stopPending) return activity;
    }
    return activity;
}

// The pass itself: keep-alive, the tracks' datagrams, what the connection holds itself (the
// tunnel's POST body), then the connection's writes and reads.
int32_t CRTSPClient::PollConnection(int readyFd, uint32_t events) {
    // One keep-alive at a time: queuing it arms the timer for its answer, and its reply arms it
    // for the next one. Run out while one is outstanding: that one was not answered.
    if (keepAliveTimer.Check(0, false)) {
        if (state == RTSP_KEEPALIVE) {
            state = RTSP_IDLE;
            OnKeepAliveRefused(0);
        }
        if (keepAliveTimer.Check(0, false)) SendKeepAlive();
    }

    const bool sending = IsSending();
    pollfd entry = {connection().ReadyHandle(), connection().Interest(sending), 0};
    bool waitFailed = false;
    if (readyFd < 0) {
        // Woken by a timer, or driven by hand: the connection is asked now.
        int n = CZrThreadPool::PollReady(&entry, 1);
        waitFailed = n < 0 && errno != EINTR;
        if (n <= 0) entry.revents = 0;
    } else if (entry.fd == readyFd) {
        entry.revents = short(events & uint32_t(entry.events | POLLERR | POLLHUP | POLLNVAL));
    }

    // Only datagrams count as activity; the control connection's traffic does not. Woken by
    // one handle, the session reads only that socket of its track: the other track's held
    // datagrams have their own timer.
    int32_t activity = 0;
    if (readyFd < 0) {
        activity = ReadTracksNow(waitFailed);
    } else {
        for (CRTPSocket* track : {videoTrack, audioTrack}) {
            if (track == nullptr || !ReadsFrom(*track, readyFd)) continue;
            activity = ReadTrack(track, readyFd) > 0 ? 1 : 0;
            break;
        }
    }
    if (stopPending) return activity;

    if (connection().QueuedBytes() != 0) {
        int32_t r = connection().Flush();
        if (r < 0) {
            Notify(STREAM_EVENT_STATE, r);
            return ZR_ERROR;
        }
        // The tunnel's POST head has gone out: the session's requests may follow.
        if (connection().QueuedBytes() == 0 && state == RTSP_TUNNEL_POST) {
            r = SendDescribe();
            if (r < 0) {
                Notify(STREAM_EVENT_STATE, r);
                return ZR_ERROR;
            }
        }
    }

    if (waitFailed) return ZR_ERROR;
    const short reported = entry.revents;
    if (reported == 0) return activity;
    if ((reported & POLLNVAL) != 0) return ZR_ERROR;

    ZrPollSet readSet, writeSet;
    readSet.handle = control.handle;
    readSet.ready = (reported & (POLLIN | POLLHUP | POLLERR)) != 0;
    writeSet.handle = control.handle;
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
