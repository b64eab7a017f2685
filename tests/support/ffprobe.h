// Ffprobe: what ffprobe (FFmpeg, a peer decoder) reads from a file that a test wrote.
//
//     zrtest::ProbeResult r = zrtest::Ffprobe(path);                  // .h264, .aac, .mjpeg...
//     zrtest::ProbeResult r = zrtest::Ffprobe(path, {"-f", "alaw", "-ar", "8000", "-ac", "1"});
//     ASSERT_TRUE(r.ran);
//     EXPECT_FALSE(r.errors) << r.stderrText;
//     EXPECT_EQ(r.Video()->width, 640);
//
// Frames of a file are counted by decoding it whole (-count_frames), so a damaged frame shows up
// as a decoder message in stderrText. A URL (rtsp://...) is probed without counting frames.
#ifndef TESTS_SUPPORT_FFPROBE_H
#define TESTS_SUPPORT_FFPROBE_H

#include <string>
#include <vector>

namespace zrtest {

struct ProbeStream {
    std::string codecType;  // "video", "audio"
    std::string codecName;  // "h264", "hevc", "mjpeg", "aac", "pcm_alaw", "adpcm_g726le"...
    int width = 0;
    int height = 0;
    int frames = 0;  // decoded frames (nb_read_frames)
    int sampleRate = 0;
    int channels = 0;
};

struct ProbeResult {
    bool ran = false;     // ffprobe ran and exited with 0
    bool errors = false;  // it printed anything at level "error" (stderr not empty)
    std::string stderrText;
    std::vector<ProbeStream> streams;

    const ProbeStream* Video() const { return Find("video"); }
    const ProbeStream* Audio() const { return Find("audio"); }
    const ProbeStream* Find(const std::string& type) const {
        for (const ProbeStream& s : streams)
            if (s.codecType == type) return &s;
        return nullptr;
    }
};

// True when /usr/bin/ffprobe (or ffprobe on PATH) can be run.
bool FfprobeAvailable();
// Runs ffprobe on the file; inputArgs go before "-i" (a format for raw audio, for example).
ProbeResult Ffprobe(const std::string& path, const std::vector<std::string>& inputArgs = {},
                    int timeoutMs = 60000);
// Writes the bytes to a temporary file whose name ends in `extension` (".h264", ".jpg"...),
// runs Ffprobe on it and removes it.
ProbeResult FfprobeBytes(const void* data, size_t n, const std::string& extension);
// The ffprobe input options for a file the host tool wrote, chosen by its extension: raw
// A-law, mu-law and G.726 need their format named; the others are detected.
std::vector<std::string> FfprobeInputArgsFor(const std::string& path);

}  // namespace zrtest

#endif  // TESTS_SUPPORT_FFPROBE_H
