// zrrtsp-host: the smallest host of the ZrRtsp module, written the way a video application
// loads a stream plug-in. It needs ZrRtsp.h and nothing else at build time; at run time it
// dlopens the module, opens one URL and prints a line per frame until Ctrl-C.
//
//     zrrtsp-host [--module PATH] URL
//
// The module's interface is a table of C++ virtual operations (ZrRtsp.h), so a host is
// compiled as C++; everything else here is plain C.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "ZrRtsp.h"

#ifndef ZRRTSP_MODULE
#define ZRRTSP_MODULE "libZrRtsp.so.1"  // the loader's search path
#endif

static const char* CodecName(unsigned codec) {
    switch (codec) {
        case CODEC_H264: return "h264";
        case CODEC_H265: return "h265";
        case CODEC_JPEG: return "jpeg";
        case CODEC_G711A: return "pcma";
        case CODEC_G711U: return "pcmu";
        case CODEC_AAC: return "aac";
        case CODEC_G726_40: return "g726-40";
        case CODEC_G726_32: return "g726-32";
        default: return "?";
    }
}

// The observer. It runs on the module's worker thread, which serves every stream: it must
// return quickly, and a frame kept past the call needs its own AddRef.
class Observer : public CZrObject {
public:
    int32_t OnEvent(CZrObject* sender, uint32_t code, void* data, void* extra) {
        if (code == STREAM_EVENT_FRAME) {
            const CPacket* p = static_cast<const CPacket*>(data);
            const ZrTimeRecord& t = p->FrameGetTime();
            if (p->FrameIsAudio())
                printf("audio %s %u Hz", CodecName(p->FrameGetCodec()), p->FrameGetFreq());
            else
                printf("video %s %ux%u%s", CodecName(p->FrameGetCodec()), p->FrameGetWidth(),
                       p->FrameGetHeight(), p->FrameIsKey() ? " key" : "");
            printf(" %u bytes %04u-%02u-%02u %02u:%02u:%02u.%03u\n", p->FrameGetLength(),
                   t.year, t.month, t.day, t.hour, t.minute, t.second, p->FrameGetMillisecond());
        } else if (code == STREAM_EVENT_STATE) {
            int32_t error = static_cast<CZrMsg*>(data)->GetError();
            // The session's facts come with its state events (ZrStreamFacts in ZrRtsp.h).
            const ZrStreamFacts* facts = static_cast<const ZrStreamFacts*>(extra);
            if (error == 0 && facts != NULL && facts->size >= sizeof(ZrStreamFacts))
                printf("playing over %s (server: %s)\n", facts->transport,
                       facts->server[0] ? facts->server : "unnamed");
            else
                printf("state %d\n", error);
        } else if (code == STREAM_EVENT_BROKEN) {
            printf("broken, reconnecting\n");
        }
        return 0;
    }
};

static void OnSignal(int) {}

int main(int argc, char** argv) {
    const char* module = ZRRTSP_MODULE;
    int arg = 1;
    if (argc == 4 && strcmp(argv[1], "--module") == 0) {
        module = argv[2];
        arg = 3;
    }
    if (arg != argc - 1) {
        fprintf(stderr, "usage: %s [--module PATH] URL\n", argv[0]);
        return 2;
    }
    const char* url = argv[arg];
    setvbuf(stdout, NULL, _IOLBF, 0);

    // 1. Load the module and take its function table; entry 3 is the stream factory.
    void* library = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", module, dlerror());
        return 2;
    }
    ZRRTSPGetAPIFunc getApi = (ZRRTSPGetAPIFunc)dlsym(library, "ZRRTSPGetAPI");
    void* api[4] = {NULL, NULL, NULL, NULL};
    if (getApi == NULL || getApi(api) != 0 || api[3] == NULL) {
        fprintf(stderr, "%s is not a ZrRtsp module\n", module);
        return 2;
    }
    ZRRTSPGetInterfaceFunc getInterface = (ZRRTSPGetInterfaceFunc)api[3];

    // 2. A stream for the URL, the observer attached before it starts.
    IZrStream* stream = getInterface("IZrStream", url);
    if (stream == NULL) {
        fprintf(stderr, "the module takes no stream for that URL\n");
        return 2;
    }
    Observer observer;
    stream->Attach(&observer, static_cast<ZrSignalHandler>(&Observer::OnEvent));

    // 3. Run until Ctrl-C or SIGTERM: the signals wait blocked until sigsuspend takes them.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);  // before Open: the worker thread inherits it
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    if (stream->Open(CZrUrl(url)) != 0) fprintf(stderr, "Open failed\n");
    sigsuspend(&old);

    // 4. Release stops the session (TEARDOWN) and frees the stream.
    stream->Release();
    printf("stopped\n");
    return 0;
}
