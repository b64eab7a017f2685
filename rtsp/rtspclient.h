// CRTSPClient: one RTSP session, the stream object handed to the host.
//
// All network work of every session runs on one shared worker thread (the module-wide pool).
// The host's threads call Start, Stop, Release and the queries (rtspstream.cpp). On the worker
// (rtspclient.cpp) the session registers its handles and timers once and is visited when one of
// them is ready or due; each visit runs the handler of its stored phase.
#ifndef RTSP_CLIENT_H
#define RTSP_CLIENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ZrRtsp.h"
#include "rtp/rtpsync.h"
#include "rtp/rtptransport.h"
#include "rtsp/rtspauthen.h"
#include "rtsp/rtspcommand.h"
#include "rtsp/rtspconnection.h"
#include "rtsp/rtspfacts.h"
#include "rtsp/rtspoptions.h"
#include "rtsp/rtspsocket.h"
#include "rtsp/rtsptls.h"
#include "rtsp/rtsptunnel.h"
#include "support/zrbitrate.h"
#include "support/zrreport.h"
#include "support/zrtimeout.h"

class CRTPSocket;

// Session states: the request that is outstanding.
enum : uint16_t {
    RTSP_IDLE = 0,
    RTSP_DESCRIBE = 2,
    RTSP_SETUP = 3,
    RTSP_PLAY = 4,
    RTSP_TEARDOWN = 5,
    RTSP_KEEPALIVE = 8,
    RTSP_TUNNEL_GET = 9,
    RTSP_TUNNEL_POST = 10,
};

// The step a session is at, stored and set by SetPhase. Each waiting step advances when the
// worker sees readiness or its limit pass; none of them waits. Every error path ends in
// PHASE_WAITING (the stop step sets it).
enum RTSPPhase : uint8_t {
    PHASE_WAITING,     // closed: the next connect attempt is due, or the reconnect delay runs
    PHASE_RESOLVING,   // looking up the host name (off the worker)
    PHASE_CONNECTING,  // TCP connect in progress (both connections of the tunnel)
    PHASE_TLS_HANDSHAKE,  // the connection's handshake on the connected socket (rtsps)
    PHASE_TUNNEL,      // the tunnel's GET and POST heads are being answered and written
    PHASE_DESCRIBING,
    PHASE_SETTING_UP,
    PHASE_PLAYING,
};

class CRTSPClient : public IZrStream, public CRTSPSocket {
public:
    static const uint32_t kRecvBufferSize = 262144;
    static const uint32_t kReconnectDelayMs = 10000;
    static const uint32_t kMaxRetryDelayMs = 300000;  // a credential refused again and again
    static const uint32_t kConnectDataTimeoutMs = 20000;
    static const uint32_t kFrameDataTimeoutMs = 10000;
    static const uint32_t kTeardownLimitMs = 2000;
    // Bytes queued for the server, answers to its requests included, beyond which the server is
    // taken as not reading: the session fails.
    static const uint32_t kMaxSendQueue = 65536;
    // The longest Session id taken from a SETUP reply.
    static const uint32_t kMaxSessionId = 256;
    static constexpr const char* kUserAgent = "RTSPClient/1.0";

    CRTSPClient();
    ~CRTSPClient() override;

    // IZrInterface / IZrStream (rtspstream.cpp).
    int32_t Release() override;
    const char* GetProtocol() override;
    int32_t SetUrl(const char* text) override;
    int32_t Open(const CZrUrl& url) override;
    int32_t Start() override;
    int32_t Stop() override;
    uint32_t GetBitRate() override;
    int32_t GetMediaDesc(CZrMediaDesc** out) override;
    int32_t GetKeyFrame(CPacket** out) override;

    // The client's own operations, continuing the table.
    virtual int32_t OnFrame(CPacket* packet);
    // After each read of a track: every frame the track queued goes through OnFrame, in order,
    // until an observer stops the stream; the rest are released (rtspframes.cpp).
    void DrainFrames(CRTPSocket* track);
    // With the media lock held: the video head of the description brought in line with a key
    // frame's picture size.
    void DescribeKeyFrame(const CPacket* packet);
    virtual int32_t Notify(uint32_t code, int32_t result);
    virtual int32_t OnVideoHead(CZrVideoHead* head);
    virtual int32_t OnRtspData(const char* text, int32_t n);
    virtual int32_t OnInterleavedData(const uint8_t* p, int32_t n);

    // Worker side (rtspclient.cpp). The pool calls OnPoolCallback once, when Start attached the
    // session; from then on the session's handles and timers call it (OnHandleReady,
    // OnTimerDue), and each visit runs the handler of the stored phase.
    int32_t OnPoolCallback(CZrMessageT* message, uint32_t number, uint32_t& wait) override;
    int32_t OnStart();
    // Moves the connect that OnStart began on: CZrSocketTCP::kPending while it goes on, 0 once
    // the connections are up and the first request is queued, negative when it failed.
    int32_t OnConnecting();
    // The connection is up: its handshake (TLS), then the first request. Same results.
    int32_t OnHandshaking();
    int32_t OnStop();
    RTSPPhase GetPhase() const { return phase; }
    void SetPhase(RTSPPhase next);
    // Milliseconds before the connect in progress reaches its limit (at least 1).
    uint32_t ConnectRemainingMs() const;
    // One pass with every handle asked now (timers, and tests that drive a session by hand).
    virtual int32_t Poll();
    // One pass: readyFd is the handle the worker reported with events, or -1 (every handle is
    // asked now, and the data timer judged).
    int32_t Pass(int readyFd, uint32_t events);
    int32_t PollConnection(int readyFd, uint32_t events);
    // The one place a track reads: the socket fd that turned readable, or with fd -1 only
    // what its deadline released (the datagrams held for reordering whose wait is over); then
    // the frames that read finished.
    int32_t ReadTrack(CRTPSocket* track, int fd);
    // Woken by a timer, or driven by hand: every track socket that holds something now is
    // read, and a track none of whose sockets does meets its deadline. failed: the readiness
    // check itself failed.
    int32_t ReadTracksNow(bool& failed);

    // The phase handlers. Serve picks one by the stored phase.
    void Serve(int readyFd, uint32_t events);
    void OnWaitingStep();
    void OnConnectingStep();
    void OnSessionStep(int readyFd, uint32_t events);
    // The connected phases follow the request outstanding and the tracks' states.
    void FollowRequests();

    // The worker's registrations of this session: the handle and events each role watches,
    // and each timer as armed. SyncRegistrations brings them in line with what the session
    // waits for after each visit (a syscall only where something changed); ForgetRegistrations
    // lets them all go (the stop step, before the connections close and the tracks go).
    enum : int {
        WATCH_CONTROL,  // the connection's handles: CRTSPConnection::kMaxWatches roles from here
        WATCH_VIDEO_RTP = WATCH_CONTROL + CRTSPConnection::kMaxWatches,
        WATCH_VIDEO_RTCP,
        WATCH_AUDIO_RTP,
        WATCH_AUDIO_RTCP,
        kWatchRoles
    };
    enum : int {
        TIMER_RECONNECT,  // the reconnect delay (or the next round, with none)
        TIMER_CONNECT,    // the connect limit
        TIMER_DATA,       // no frame for too long
        TIMER_KEEPALIVE,
        TIMER_REPORT,  // a count of diagnostics left out
        TIMER_VIDEO_HOLD,
        TIMER_AUDIO_HOLD,  // a track's next deadline (the datagrams it holds for reordering)
        TIMER_RTCP,        // the next receiver reports
        kTimerRoles
    };
    struct WatchSlot {
        int fd = -1;
        short events = 0;
        uint64_t token = 0;
    };
    struct TimerSlot {
        uint64_t id = 0;
        uint64_t dueMs = 0;
    };
    // woke: the watch role whose handle woke the visit, or -1.
    void SyncRegistrations(int woke);
    void ForgetRegistrations();
    void WantedWatches(WatchSlot (&wanted)[kWatchRoles], bool withTracks) const;
    void WantedTimers(uint64_t (&due)[kTimerRoles]) const;
    void OnHandleReady(int role, uint32_t events);
    void OnTimerDue(int role);
    WatchSlot watches[kWatchRoles];
    TimerSlot timers[kTimerRoles];
    RTSPPhase phase = PHASE_WAITING;
    // Visits of the worker so far: a round visits only sessions with a ready handle or a due
    // timer. Read by tests and diagnostics from any thread.
    std::atomic<uint32_t> visits{0};

    // The control connection, which the session owns: one CRTSPConnection, chosen by the
    // transport when a connection starts (ChooseConnection), each a layer over the session's
    // TCP socket `control`: that socket itself, the tunnel (its POST socket of its own), or TLS
    // over it (rtsps). rtspconnection.cpp reads and writes it. The socket's buffers are the
    // session's: control.sendBuffer holds the requests and answers not yet written (through the
    // connection), control.recvBuffer what was read and not yet framed. The accessors below
    // are the socket's, for the request and reply code and the tests.
    CRTSPTcpConnection control;
    CRTSPTunnel tunnel{control};
    CRTSPTlsConnection tls{control};
    CRTSPConnection* active = &control;
    CRTSPConnection& connection() { return *active; }
    const CRTSPConnection& connection() const { return *active; }
    void ChooseConnection();
    bool IsSending() const { return control.IsSending(); }
    bool IsConnecting() const { return connection().IsConnecting(); }
    CZrString& GetSendBuf() { return control.GetSendBuf(); }
    CZrString& GetRecvBuf() { return control.GetRecvBuf(); }
    int GetHandle() const { return control.GetHandle(); }

    // Control connection I/O (rtspconnection.cpp): the replies and interleaved frames in, the
    // queued requests out. 0, or negative when the connection failed or a cap was hit.
    int32_t OnRecv(const ZrPollSet* set);
    int32_t OnSend(const ZrPollSet* set);

    // Requests (rtsprequest.cpp).
    int32_t SendDescribe();
    int32_t SendSetup(CRTPSocket* track);
    int32_t SendPlay();
    int32_t SendKeepAlive();
    int32_t SendTeardown();
    // The request path: every request's lines, and the one entry of the requests that await a
    // reply (it sets the state that names them and wraps them for the tunnel).
    void BuildRequest(const char* method, const char* requestUrl, CRTPSocket* track);
    int32_t SendRequest(uint16_t requestState, const char* method, const char* requestUrl,
                        CRTPSocket* track);
    // "Authorization: ...\r\n" for this method and target once the server asked for it.
    void AppendAuthorization(CZrString& out, const char* method, const char* target);
    // The request a 401 refused (named by its state), sent again with the credential.
    int32_t ResendAfterChallenge(uint16_t refused);

    // Replies (rtspreply.cpp).
    int32_t OnDescribeReply();
    int32_t OnSetupReply();
    // Refusals and retries (rtspretry.cpp). A 401 to the outstanding request, whatever it is.
    int32_t OnUnauthorized();
    static bool IsChallengeable(uint16_t requestState);
    // The pass failed while the request a 401 refused was out again with the credential: the
    // server closed after its 401, and the retry goes out at once on a new connection.
    bool RetriesChallengeOnNewConnection() const;
    // The delay before the next attempt after a failed one.
    uint32_t RetryDelayMs() const;
    // 301, 302, 303 or 307 to DESCRIBE: the session moves to the Location.
    int32_t OnRedirect();
    // The connection ends for a retry after a 401 or for a redirect: no failure is reported and
    // the next connection is opened at once.
    bool ReconnectsAtOnce() const;
    // OnStart's choice of what a new connection starts from: the credential carried over a
    // closed connection, a redirect's Location, or else, for a new attempt, the session URL as
    // Start built it, with the URL's credential.
    void BeginConnection();
    // Start: nothing of an earlier run's retries or redirects is kept.
    void ForgetRetries();
    // Transport fallback (rtspfallback.cpp). The session may take the other of UDP and TCP.
    bool CanSwitchTransport() const;
    // A SETUP refused: sent again over the other transport where that may help (0), else -1.
    int32_t OnSetupRefused();
    // The PLAY reply came: what plays is remembered, and UDP is watched for its first datagram.
    void OnTransportPlaying();
    // Judged by a timer's pass: UDP brought nothing within kUdpProbeMs of PLAY; the session
    // ends and reconnects at once over TCP (true).
    bool UdpBlackholed();
    // The data timer's deadline, or the UDP probe's when that is sooner (0: none).
    uint64_t DataDeadlineMs() const;
    static const uint32_t kUdpProbeMs = 3000;
    int32_t schemeTransport = 0;    // as Start chose it from the scheme
    int32_t learnedTransport = 0;   // what played last since Start, tried first (0: none)
    uint8_t refusedTransports = 0;  // bits of the transports that failed since Start
    bool transportSwitch = false;   // the session ends to reconnect over TCP at once
    CZrTimeout udpProbe;
    // How long after PLAY, and after each keep-alive's reply, the next keep-alive goes out.
    uint32_t KeepAliveIntervalMs() const;
    // A keep-alive refused with status, or not answered (0): the next method, sent at once.
    void OnKeepAliveRefused(int32_t status);

    // RTCP (rtsprtcp.cpp). StartReports, at the PLAY reply: the first datagram out of each UDP
    // track and every track's first receiver report; SendReports then every kReportPeriodMs
    // (TIMER_RTCP), each track's on its own socket or, interleaved, queued on the connection
    // behind what is there. EndedByBye: every source heard has said BYE.
    static const uint32_t kReportPeriodMs = 5000;
    static const uint32_t kReportQueueLimit = 65536;  // no report joins a backed-up connection
    void MakeReportIdentity();
    void StartReports();
    void SendReports();
    bool EndedByBye() const;
    // The SSRC and CNAME of this session's reports, made once per stream object.
    uint32_t reportSsrc = 0;
    char cname[24] = {};
    uint64_t reportDueMs = 0;  // CZrTime ms; 0: no reports
    // The timeline of the tracks' sender reports, which the tracks write through their context.
    std::unique_ptr<CRTPSync> timeline{new CRTPSync()};

    // Tunnel steps (rtsptunnel.cpp): the GET head, and the POST head once the GET was answered.
    int32_t SendTunnelGet();
    int32_t SendTunnelPost();

    // Read access for tracks and tests: the session's URL. `url` holds the one the requests
    // name: at Start it is built from hostUrl, the URL as the host gave it (SetUrl, Open),
    // with the scheme "rtsp"; hostUrl keeps the scheme that chooses the transport.
    const CZrUrl& GetUrl() const { return url; }
    CZrUrl hostUrl;
    const char* GetSessionControl() const { return sessionControl; }
    // URL bases (RFC 2326 appendix C.1.1), rtspurls.cpp. A media section's relative a=control
    // joins the session-level control when that is an absolute URL, else the base chosen when
    // the SDP was read: Content-Base, else Content-Location, else the request URL.
    std::string ResolveControl(const char* value) const;
    // base and a relative reference joined by one "/" (none added when either side has it);
    // a base with a query and no final "/" takes the reference before its query.
    static std::string JoinUrl(const char* base, const char* value);
    // The request URL of PLAY, the keep-alive and TEARDOWN: the session-level a=control when
    // it names a URL other than "*", else the request URL.
    const char* SessionUrl() const;

    // Module-wide worker pool state (rtsppool.cpp owns it and the lock).
    static CZrMutex& PoolLock();
    static int32_t runningClients;
    static CZrThreadPool* workerPool;

    CRTSPAuthen authen;
    // The outstanding request was sent again after a 401 (a second 401 refuses the credential),
    // and how many stale-nonce renewals it has had.
    bool challengeAnswered = false;
    uint8_t staleRenewals = 0;
    static const uint8_t kMaxStaleRenewals = 3;
    // The outstanding request's refused SHA-256 answer was followed by its one MD5 answer.
    bool md5Retried = false;
    // The connection began with the credential a 401 asked for on the one before (which the
    // server closed); carryChallenge tells OnStop and OnStart to keep it.
    bool challengeCarried = false;
    bool carryChallenge = false;
    // This attempt ended in a refused credential; refusals in a row since a session last played.
    bool refusedThisAttempt = false;
    uint32_t authRefusals = 0;
    // Redirects followed in this attempt, the Location the next connection goes to, and the
    // session URL the attempt began with.
    static const uint8_t kMaxRedirects = 3;
    uint8_t redirectHops = 0;
    std::string redirectTarget;
    CZrUrl attemptUrl;
    CRTSPCommand command;
    uint16_t state = RTSP_IDLE;
    uint16_t cseq = 1;
    int32_t transportMode = TRANSPORT_TCP;
    bool secure = false;  // rtsps: TLS, interleaved media only, no redirect to plain rtsp
    CRTSPUrlOptions options;  // from the URL's fragment, read at each Start
    CRTSPFacts facts;         // what the host is told of the server (rtspfacts.h)
    CRTPSocket* videoTrack = nullptr;
    CRTPSocket* audioTrack = nullptr;
    char* sessionControl = nullptr;
    std::string baseUrl;       // chosen at each DESCRIBE reply
    std::string aggregateUrl;  // the session-level a=control resolved; empty for none or "*"
    char* connectionAddress = nullptr;
    char* sessionId = nullptr;
    uint32_t sessionTimeout = 0;
    // The keep-alive's method: SET_PARAMETER, then GET_PARAMETER, then OPTIONS once the one
    // before was refused or not answered (OnKeepAliveRefused). Kept over reconnects; back to the
    // first at each Start.
    static const uint8_t kKeepAliveMethods = 3;
    uint8_t keepAliveMethod = 0;
    CZrTimeout keepAliveTimer;
    CZrTimeout dataTimer;
    CZrMutex mediaLock;
    CPacket* lastKeyFrame = nullptr;
    CZrMediaDesc* mediaDesc = nullptr;
    CZrReport report;            // this session's diagnostics, rate-limited
    uint64_t connectTime = 0;
    uint64_t firstFrameTime = 0;
    CNETBitRate* bitRate = nullptr;

    // A host may call Stop or Release from its observer, on the worker thread, inside this
    // client's callback. The stop then completes when the callback unwinds, so that nothing the
    // callback still uses is freed under it.
    bool stopPending = false;
    // Host threads that call Start and Stop on one stream at the same time take turns under it,
    // so that neither rewrites the URL or the buffers while the other is using them. A stop from
    // the stream's own observer does not take it (the host's Stop may be waiting for that very
    // callback to end).
    CZrMutex controlLock;
    bool releasePending = false;
    bool inCallback = false;
};

#endif
