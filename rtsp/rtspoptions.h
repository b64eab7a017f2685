// Options a stream takes from its URL's fragment: "rtsp://cam/live#time=camera&transport=fixed".
// The fragment is the module's own: it never reaches the server and no request shows it.
#ifndef RTSP_OPTIONS_H
#define RTSP_OPTIONS_H

#include <string>
#include <vector>

struct CRTSPUrlOptions {
    bool cameraTime = false;      // time=camera: frames carry the camera's NTP time
    bool fixedTransport = false;  // transport=fixed: no fallback to another transport
    std::string pinSha256;        // sha256=<hex>: the one certificate trusted, 64 lower-case hex
    bool verifyTls = true;        // tls-verify=none turns certificate checks off
};

// Reads "name=value&name=value" into `options`, which keeps its defaults for what is absent.
// Returns one line per name it does not know or value it cannot read; those are ignored.
std::vector<std::string> ReadUrlOptions(const char* fragment, CRTSPUrlOptions& options);

#endif
