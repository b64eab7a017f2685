// ZrRtsp: RTSP client stream module.
//
// A host loads libZrRtsp.so at run time, calls ZRRTSPGetAPI to fill its function table, asks
// ZRRTSPGetInterface ("IZrStream", url) for a stream object and then drives the object only
// through its table of virtual operations. Every type here that the host touches is either
// header-only (CZrUrl, CZrMsg, the inline accessors of CPacket and CZrMediaDesc) or reached
// through a virtual call that runs inside the module, so a host needs nothing but this header.
#ifndef ZRRTSP_H
#define ZRRTSP_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(ZRRTSP_BUILDING)
#define ZRRTSP_API extern "C" __attribute__((visibility("default")))
#else
#define ZRRTSP_API extern "C"
#endif

// ---------------------------------------------------------------------------------------------
// Return codes of every operation (negative: failure; positive: a count where one is returned).
enum : int32_t {
    ZR_OK = 0,
    ZR_ERROR = -1,        // general failure
    ZR_ETIMEOUT = -2,     // timeout
    ZR_EINVAL = -4,       // bad argument, missing input or malformed text
    ZR_ENOTREADY = -7,    // object not ready or missing
    ZR_ENOTSUP = -10,     // not supported
    ZR_EMALFORMED = -15,  // malformed payload or broken stream
    ZR_EAUTH = -16,       // authentication refused
    ZR_ECERTIFICATE = -17,  // the server's TLS certificate is not trusted
};

// Error values carried by the CZrMsg of a STREAM_EVENT_STATE event.
enum : int32_t {
    ZR_STATE_OK = 0,
    ZR_STATE_TIMEOUT = -2,
    ZR_STATE_FAILED = -28,
    ZR_STATE_AUTH = -29,
    ZR_STATE_CERTIFICATE = -30,  // rtsps: the server's certificate was refused
};

// Event codes committed to the observers of a stream.
enum : uint32_t {
    STREAM_EVENT_FRAME = 2106,   // data: CPacket* of one frame
    STREAM_EVENT_STATE = 4101,   // data: CZrMsg*, error value as above
    STREAM_EVENT_BROKEN = 4102,  // data: CZrMsg*, error value 0; a reconnection follows
};

// Frame types (CPacket::FrameGetType).
enum : uint8_t {
    FRAME_TYPE_P = 0,
    FRAME_TYPE_I = 1,
    FRAME_TYPE_AUDIO = 3,
    FRAME_TYPE_JPEG = 4,
    FRAME_TYPE_VI = 9,
    FRAME_TYPE_PB = 10,
};

// Codec numbers (CPacket::FrameGetCodec, CZrMediaHead::GetCodec).
enum : uint8_t {
    CODEC_H264 = 1,
    CODEC_H265 = 2,
    CODEC_JPEG = 3,
    CODEC_G711A = 4,
    CODEC_G711U = 5,
    CODEC_AAC = 8,
    CODEC_G726_40 = 12,
    CODEC_G726_32 = 13,
};

// ---------------------------------------------------------------------------------------------
class CZrObject {
public:
    virtual ~CZrObject() {}
};

// Recursive mutex with an optional time limit. Enter(-1) waits without limit.
class CZrMutex {
public:
    int32_t Enter(int32_t ms = -1) {
        if (ms < 0) {
            mutex.lock();
            return ZR_OK;
        }
        return mutex.try_lock_for(std::chrono::milliseconds(ms)) ? ZR_OK : ZR_ETIMEOUT;
    }
    void Leave() { mutex.unlock(); }

private:
    std::recursive_timed_mutex mutex;
};

class CZrGuard {
public:
    explicit CZrGuard(CZrMutex& m) : mutex(m) { mutex.Enter(-1); }
    ~CZrGuard() { mutex.Leave(); }
    CZrGuard(const CZrGuard&) = delete;
    CZrGuard& operator=(const CZrGuard&) = delete;

private:
    CZrMutex& mutex;
};

// Local date and time of a frame, without its millisecond part.
struct ZrTimeRecord {
    uint16_t year;  // e.g. 2026
    uint8_t month;  // 1..12
    uint8_t day;    // 1..31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

// ---------------------------------------------------------------------------------------------
// URL of a stream: scheme://user:password@host:port/path?query#options. User and password are
// percent-decoded; the request URL never carries them, nor the fragment, which holds the module's
// options ("#time=camera&transport=fixed") and never reaches the server. Header-only so that a
// host can build one.
class CZrUrl {
public:
    CZrUrl() {}
    CZrUrl(const char* text) { Parse(text); }  // NOLINT: implicit from text, as a host writes it
    CZrUrl& operator=(const char* text) {
        Parse(text);
        return *this;
    }

    // Scheme as written (null when absent), the full text as assigned.
    const char* GetScheme() const { return hasScheme ? scheme.c_str() : nullptr; }
    const char* GetText() const { return text.c_str(); }
    // The URL without user and password: the request URL of the session.
    const char* GetRequestUrl() const { return requestUrl.c_str(); }
    // Host as written in the URL (with brackets for IPv6) and host to connect to.
    const char* GetHostText() const { return hostText.c_str(); }
    const char* GetConnectHost() const { return connectHost.c_str(); }
    uint16_t GetPort() const { return port; }
    // Path with query, "/" when the URL has none.
    const char* GetPath() const { return path.c_str(); }
    // What follows the first '#', "" when there is none.
    const char* GetFragment() const {
        const size_t hash = text.find('#');
        return hash == std::string::npos ? "" : text.c_str() + hash + 1;
    }
    const char* GetUser() const { return hasUser ? user.c_str() : nullptr; }
    const char* GetPassword() const { return hasPassword ? password.c_str() : nullptr; }
    bool IsEmptyUrl() const { return text.empty(); }

    // True when the text begins with a scheme followed by "://".
    static bool IsAbsolute(const char* value) {
        if (value == nullptr) return false;
        size_t n = SchemeLength(value);
        return n > 0 && std::strncmp(value + n, "://", 3) == 0;
    }

    static uint16_t DefaultPort(const std::string& s) {
        static const char* const rtsp[] = {"rtsp", "rtspu", "rtspm", "rtsph"};
        for (const char* r : rtsp)
            if (EqualNoCase(s, r)) return 554;
        if (EqualNoCase(s, "rtsps")) return 322;
        if (EqualNoCase(s, "http")) return 80;
        return 0;
    }

private:
    static bool EqualNoCase(const std::string& a, const char* b) {
        size_t n = std::strlen(b);
        if (a.size() != n) return false;
        for (size_t i = 0; i < n; ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }
    // Length of a leading RFC 3986 scheme (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )), or 0.
    static size_t SchemeLength(const char* p) {
        auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!alpha(p[0])) return 0;
        size_t n = 1;
        while (alpha(p[n]) || (p[n] >= '0' && p[n] <= '9') || p[n] == '+' || p[n] == '-' ||
               p[n] == '.')
            ++n;
        return n;
    }
    static std::string PercentDecode(const std::string& s) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    // The text between the brackets of an IPv6 literal: hexadecimal digits, colons and dots
    // (an embedded IPv4 address), with at least one colon. The socket layer reads the rest.
    static bool IsIPv6Text(const std::string& s) {
        if (s.find(':') == std::string::npos) return false;
        for (char c : s)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == ':' || c == '.'))
                return false;
        return true;
    }
    // "" or "%25" and a zone of unreserved or percent-encoded characters (RFC 6874); the bare
    // "%zone" that some tools write is taken too.
    static bool IsZoneText(const std::string& s) {
        if (s.empty()) return true;
        if (s.size() < 2 || s[0] != '%' || s == "%25") return false;
        for (size_t i = 1; i < s.size(); ++i) {
            const char c = s[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-' || c == '.' || c == '_' || c == '~' || c == '%'))
                return false;
        }
        return true;
    }
    // The zone as the socket layer reads it: "%eth0" for "%25eth0" and for "%eth0".
    static std::string ZoneOf(const std::string& zone) {
        if (zone.size() > 3 && zone.compare(0, 3, "%25") == 0)
            return "%" + PercentDecode(zone.substr(3));
        return zone;
    }

    void Parse(const char* value) {
        *this = CZrUrl();
        if (value == nullptr) return;
        text = value;
        std::string rest = text;
        size_t n = SchemeLength(value);
        if (n > 0 && text.compare(n, 3, "://") == 0) {
            hasScheme = true;
            scheme = text.substr(0, n);
            rest = text.substr(n + 3);
        }
        rest = rest.substr(0, rest.find('#'));
        size_t end = rest.find_first_of("/?");
        std::string authority = rest.substr(0, end);
        path = end == std::string::npos ? "/" : rest.substr(end);
        if (!path.empty() && path[0] != '/') path = "/" + path;

        size_t at = authority.rfind('@');
        std::string hostPort = authority;
        if (at != std::string::npos) {
            std::string info = authority.substr(0, at);
            hostPort = authority.substr(at + 1);
            size_t colon = info.find(':');
            hasUser = true;
            user = PercentDecode(info.substr(0, colon));
            if (colon != std::string::npos) {
                hasPassword = true;
                password = PercentDecode(info.substr(colon + 1));
            }
        }
        std::string portText;
        bool badHost = false;
        if (!hostPort.empty() && hostPort[0] == '[') {
            // An IPv6 literal (RFC 3986, RFC 6874): "[addr]" or "[addr%25zone]", then nothing or
            // ":port". The zone names the interface to connect on and goes no further: hostText
            // and the request URL carry the address alone. Anything else leaves the host empty,
            // which Start refuses.
            size_t close = hostPort.find(']');
            std::string zone;
            std::string address = close == std::string::npos ? "" : hostPort.substr(1, close - 1);
            const size_t percent = address.find('%');
            if (percent != std::string::npos) {
                zone = address.substr(percent);
                address.erase(percent);
            }
            if (!IsIPv6Text(address) || !IsZoneText(zone) ||
                (close + 1 < hostPort.size() && hostPort[close + 1] != ':')) {
                badHost = true;
            } else {
                if (close + 1 < hostPort.size()) portText = hostPort.substr(close + 2);
                if (!zone.empty()) hostPort.erase(1 + percent, zone.size());
                hostText = "[" + address + "]";
                connectHost = address + ZoneOf(zone);
            }
        } else {
            size_t colon = hostPort.rfind(':');
            hostText = hostPort.substr(0, colon);
            connectHost = hostText;
            if (colon != std::string::npos) portText = hostPort.substr(colon + 1);
        }
        if (!portText.empty()) {
            unsigned long v = 0;
            bool digits = portText.size() <= 5;
            for (char c : portText) {
                if (c < '0' || c > '9') digits = false;
                v = v * 10 + unsigned(c - '0');
            }
            port = (digits && v <= 65535) ? uint16_t(v) : 0;
        } else {
            port = hasScheme ? DefaultPort(scheme) : 554;
        }
        if (badHost) port = 0;
        requestUrl = (hasScheme ? scheme + "://" : std::string()) + hostPort +
                     (end == std::string::npos ? std::string() : rest.substr(end));
    }

    std::string text, scheme, requestUrl, hostText, connectHost, path, user, password;
    uint16_t port = 0;
    bool hasScheme = false, hasUser = false, hasPassword = false;
};

// ---------------------------------------------------------------------------------------------
// Reference-counted frame. A host that keeps a frame past its observer call takes its own
// reference with AddRef and gives it back with Release.
class CPacket : public CZrObject {
public:
    // Module side: a packet with one reference and a data area of at least size - 20 bytes.
    static CPacket* Acquire(uint32_t size, uint32_t flags);

    int32_t AddRef() { return refCount.fetch_add(1) + 1; }
    virtual int32_t Release();  // frees the packet when the last reference goes

    // Clears the frame's description; the data area stays where it is.
    void FrameInit() {
        type = codec = objType = 0;
        length = 0;
        fps = 0.0f;
        width = height = freq = 0;
        time = ZrTimeRecord{};
        millisecond = 0;
    }
    void FrameSetType(uint8_t v) { type = v; }
    void FrameSetCodec(uint8_t v) { codec = v; }
    void FrameSetObjType(uint8_t v) { objType = v; }
    void FrameSetLength(uint32_t v) { length = v; }
    void FrameSetFPS(float v) { fps = v; }
    void FrameSetWidth(uint16_t v) { width = v; }
    void FrameSetHeight(uint16_t v) { height = v; }
    void FrameSetFreq(uint16_t v) { freq = v; }
    void FrameSetTime(const ZrTimeRecord& record, uint16_t ms) {
        time = record;
        millisecond = ms;
    }
    void FrameSetTime(const struct timeval* tv);  // module side; null: the current local time

    uint8_t* FrameGetData() const { return data; }
    uint32_t FrameGetCapacity() const { return capacity; }
    uint8_t FrameGetType() const { return type; }
    uint8_t FrameGetCodec() const { return codec; }
    uint8_t FrameGetObjType() const { return objType; }
    uint32_t FrameGetLength() const { return length; }
    float FrameGetFPS() const { return fps; }
    uint16_t FrameGetWidth() const { return width; }
    uint16_t FrameGetHeight() const { return height; }
    uint16_t FrameGetFreq() const { return freq; }
    const ZrTimeRecord& FrameGetTime() const { return time; }
    uint16_t FrameGetMillisecond() const { return millisecond; }
    bool FrameIsKey() const { return type == FRAME_TYPE_I; }
    bool FrameIsAudio() const { return type == FRAME_TYPE_AUDIO; }
    bool FrameIsVideo() const { return type != FRAME_TYPE_AUDIO; }

protected:
    CPacket() {}
    ~CPacket() override;

    std::atomic<int32_t> refCount{1};
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    float fps = 0.0f;
    uint8_t type = 0, codec = 0, objType = 0;
    uint16_t width = 0, height = 0, freq = 0;
    ZrTimeRecord time{};
    uint16_t millisecond = 0;
};

// ---------------------------------------------------------------------------------------------
// Codec heads of a media description.
class CZrMediaHead : public CZrObject {
public:
    uint16_t GetCodec() const { return codec; }
    virtual CZrMediaHead* Clone() const = 0;  // module side: an independent copy
    virtual void Release() { delete this; }

protected:
    uint16_t codec = 0;
};

class CZrVideoHead : public CZrMediaHead {
public:
    uint16_t GetWidth() const { return width; }
    uint16_t GetHeight() const { return height; }
    // Module side.
    void SetVideo(uint16_t c, uint16_t w, uint16_t h) {
        codec = c;
        width = w;
        height = h;
    }

protected:
    uint16_t width = 0, height = 0;
};

class CZrAudioHead : public CZrMediaHead {
public:
    CZrAudioHead(uint16_t c = 0, uint16_t ch = 1, uint32_t f = 8000)
        : channels(ch), frequency(f) {
        codec = c;
    }
    uint16_t GetChannels() const { return channels; }
    uint32_t GetFrequency() const { return frequency; }
    CZrMediaHead* Clone() const override;

protected:
    uint16_t channels = 1;
    uint32_t frequency = 8000;
};

// Media description of a stream: its video head and its audio head, each possibly null.
// The members marked "module side" are defined inside the module (support/zrmediadesc.cpp,
// below both rtp/ and rtsp/, which use them); a host reaches the description only through its
// inline accessors and Release.
class CZrMediaDesc : public CZrObject {
public:
    static CZrMediaDesc* Create(int32_t refs);  // module side
    CZrMediaDesc* Clone() const;                // module side
    virtual int32_t Release();                  // frees the description at the last reference
    int32_t AddRef() { return refCount.fetch_add(1) + 1; }

    // Module side.
    int32_t Setup(const CPacket* packet);         // head of a video key frame or audio frame
    int32_t SetVideoHead(const CZrVideoHead* head);  // copies the head; -4 for null
    int32_t SetupAudio(uint16_t codec, uint16_t channels, uint32_t frequency);
    int32_t SetupVideo(uint16_t codec, uint16_t width, uint16_t height);  // a head without sets

    const CZrVideoHead* GetVideoHead() const { return videoHead; }
    const CZrAudioHead* GetAudioHead() const { return audioHead; }

protected:
    CZrMediaDesc() {}
    ~CZrMediaDesc() override;

    std::atomic<int32_t> refCount{1};
    CZrVideoHead* videoHead = nullptr;
    CZrAudioHead* audioHead = nullptr;
};

// ---------------------------------------------------------------------------------------------
// State carried by events.
class IZrState : public CZrObject {
public:
    void SetError(int32_t value) { error = value; }
    int32_t GetError() const { return error; }

protected:
    int32_t error = 0;
};

// Message of STREAM_EVENT_STATE and STREAM_EVENT_BROKEN: the stream's URL and an error value.
class CZrMsg : public IZrState {
public:
    CZrUrl url;
};

// What a session has learnt of its server, for a host that shows it (a "test this camera"
// dialog). A stream passes it as the `extra` argument of STREAM_EVENT_STATE and
// STREAM_EVENT_BROKEN of the session's worker (a Start refused on the host's thread passes null);
// frames carry null there. The texts are NUL-terminated, owned by the
// module and valid only during the observer's call: a host copies what it keeps. Fields are
// only ever added at the end; `size` says how many the module filled.
struct ZrStreamFacts {
    uint32_t size;              // sizeof(ZrStreamFacts) as the module knows it
    int32_t status;             // status code of the last reply, 0 before one
    const char* transport;      // the media's way: "tcp", "udp", "multicast", "http", "tls"
    const char* auth;           // "none", "basic", "digest-md5", "digest-sha256"
    const char* server;         // the Server header of the last reply that had one, or ""
    const char* publicMethods;  // the Public header of the last reply that had one, or ""
    const char* sdp;            // the last DESCRIBE reply's body as received, or ""
};

// Observer hub. A handler is a member of an object derived from CZrObject, cast with
// static_cast<ZrSignalHandler>(&MyObserver::OnEvent). It runs on the module's worker thread
// and must return quickly; the data belongs to the caller of Commit.
typedef int32_t (CZrObject::*ZrSignalHandler)(CZrObject* sender, uint32_t code, void* data,
                                               void* extra);

class IZrSignal : public CZrObject {
public:
    explicit IZrSignal(int32_t flags = 0);
    ~IZrSignal() override;
    int32_t Attach(CZrObject* observer, ZrSignalHandler handler);
    int32_t Detach(CZrObject* observer, ZrSignalHandler handler);
    // Calls every attached observer in turn and returns after them.
    int32_t Commit(CZrObject* sender, uint32_t code, void* data, void* extra);

private:
    struct Entry {
        CZrObject* observer;
        ZrSignalHandler handler;
    };
    std::recursive_mutex lock;
    std::vector<Entry> entries;
    int32_t depth = 0;     // nesting of Commit on the thread that holds the lock
    bool removed = false;  // entries were cleared during a Commit; compact afterwards
};

// ---------------------------------------------------------------------------------------------
// Interfaces. Every operation is virtual and runs in the module; the comments give the default.
class IZrInterface : public CZrObject {
public:
    IZrInterface();
    ~IZrInterface() override;
    virtual int32_t AddRef();                     // refCount + 1, the new count
    virtual int32_t Release();                    // refCount - 1, the new count; deletes nothing
    virtual const char* GetInterfaceName() = 0;
    virtual const char* GetProtocol() = 0;

protected:
    CZrMutex refLock;
    int32_t refCount;
};

class IZrStream : public IZrInterface {
public:
    IZrStream();
    ~IZrStream() override;
    const char* GetInterfaceName() override;       // "IZrStream"
    virtual int32_t SetUrl(const char* url);       // assigns the URL, 0
    virtual int32_t Open(const CZrUrl& url);       // assigns the URL, 0 (a stream then Starts)
    virtual int32_t Start();                       // 0
    virtual int32_t Stop();                        // 0
    virtual int32_t Reserved10();                  // 0
    virtual int32_t Attach(CZrObject* observer, ZrSignalHandler handler);  // signal.Attach
    virtual int32_t Detach(CZrObject* observer, ZrSignalHandler handler);  // signal.Detach
    virtual uint32_t GetBitRate();                 // 0; a stream: received kbit/s
    virtual int32_t GetMediaDesc(CZrMediaDesc** out);  // -10, out untouched
    virtual int32_t GetKeyFrame(CPacket** out);    // writes null, -10
    virtual int32_t Reserved16();                  // -10 (16 to 28)
    virtual int32_t Reserved17();
    virtual int32_t Reserved18();
    virtual int32_t Reserved19();
    virtual int32_t Reserved20();
    virtual int32_t Reserved21();
    virtual int32_t Reserved22();
    virtual int32_t Reserved23();
    virtual int32_t Reserved24();
    virtual int32_t Reserved25();
    virtual int32_t Reserved26();
    virtual int32_t Reserved27();
    virtual int32_t Reserved28();
    virtual bool Reserved29();                     // false
    virtual int32_t Reserved30();                  // -10 (30 to 36)
    virtual int32_t Reserved31();
    virtual int32_t Reserved32();
    virtual int32_t Reserved33();
    virtual int32_t Reserved34();
    virtual int32_t Reserved35();
    virtual int32_t Reserved36();
    virtual bool Reserved37();                     // false
    virtual int32_t Reserved38();                  // -10 (38 to 42)
    virtual int32_t Reserved39();
    virtual int32_t Reserved40();
    virtual int32_t Reserved41();
    virtual int32_t Reserved42();

protected:
    CZrUrl url;
    IZrSignal signal;
};

// ---------------------------------------------------------------------------------------------
// Entry points. The module function table is an array of at least four pointers: entries 0 and
// 1 receive ZRRTSPInitialize and ZRRTSPInvalidate (one body), entry 3 ZRRTSPGetInterface; entry 2
// is left as it was.
typedef int32_t (*ZRRTSPGetAPIFunc)(void** table);
typedef int32_t (*ZRRTSPInitializeFunc)();
typedef IZrStream* (*ZRRTSPGetInterfaceFunc)(const char* name, const char* url);

ZRRTSP_API int32_t ZRRTSPGetAPI(void** table);
ZRRTSP_API int32_t ZRRTSPInitialize();
ZRRTSP_API int32_t ZRRTSPInvalidate();
ZRRTSP_API IZrStream* ZRRTSPGetInterface(const char* name, const char* url);

#endif  // ZRRTSP_H
