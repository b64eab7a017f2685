#include "support/zrreport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

const uint32_t CZrReport::kPeriodMs;
const uint32_t CZrReport::kPerPeriod;
const size_t CZrReport::kKinds;

namespace {

thread_local CZrReport* currentReport = nullptr;

uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

// summary is written only when an earlier count has to be reported, so the caller passes it in
// empty.
bool CZrReport::Admit(const char* format, Summary& summary) {
    const uint64_t now = NowMs();
    Kind* kind = nullptr;
    Kind* oldest = &kinds[0];
    for (Kind& k : kinds) {
        // Formats are compared by address, not by text, and the pointer is read again for the
        // summary, so it must stay valid that long, as a string literal does.
        if (k.format == format) {
            kind = &k;
            break;
        }
        if (k.format == nullptr || k.start < oldest->start) oldest = &k;
    }
    if (kind == nullptr) {
        // A new kind takes a free slot or the one whose period began first.
        if (oldest->format != nullptr && oldest->dropped != 0)
            summary = Summary{oldest->format, oldest->dropped};
        *oldest = Kind{format, now, 0, 0};
        kind = oldest;
    } else if (now - kind->start >= kPeriodMs) {
        if (kind->dropped != 0) summary = Summary{kind->format, kind->dropped};
        *kind = Kind{format, now, 0, 0};
    }
    if (kind->written < kPerPeriod) {
        ++kind->written;
        return true;
    }
    ++kind->dropped;
    return false;
}

// Both run after every visit of the worker: the clock is read only once a line was left out.
void CZrReport::Flush(bool all) {
    uint64_t now = 0;
    for (Kind& k : kinds) {
        if (k.format == nullptr || k.dropped == 0) continue;
        if (now == 0) now = NowMs();
        if (!all && now - k.start < kPeriodMs) continue;
        ZrPrintSummary(Summary{k.format, k.dropped});
        k.dropped = 0;
    }
}

uint32_t CZrReport::NextFlushMs() const {
    uint64_t now = 0;
    uint32_t next = UINT32_MAX;
    for (const Kind& k : kinds) {
        if (k.format == nullptr || k.dropped == 0) continue;
        if (now == 0) now = NowMs();
        const uint64_t end = k.start + kPeriodMs;
        next = std::min<uint32_t>(next, end > now ? uint32_t(end - now) : 0);
    }
    return next;
}

CZrReport* CZrReport::Current() {
    return currentReport;
}

CZrReport::Scope::Scope(CZrReport* report) : outer(currentReport), report(report) {
    currentReport = report;
}

CZrReport::Scope::~Scope() {
    currentReport = outer;
    if (report != nullptr) report->Flush();
}

void ZrPrintSummary(const CZrReport::Summary& summary) {
    if (summary.format == nullptr || summary.count == 0) return;
    size_t length = std::strcspn(summary.format, "\n");
    // Not counted against the report itself: a summary is never left out.
    CZrReport* report = currentReport;
    // With the report still set, ZrPrintf would pass this line through Admit, where it would take
    // a slot and could be dropped.
    currentReport = nullptr;
    ZrPrintf("%u more like this: %.*s\n", unsigned(summary.count), int(length), summary.format);
    currentReport = report;
}

namespace {
std::mutex printLock;
std::atomic<ZrPrintHook> printHook{nullptr};

// The host's stderr may be a pipe that nobody reads, and a write to a full pipe waits for ever.
// A line goes to a pipe or terminal through a non-blocking handle of its own on the same file,
// opened for that line, to a socket without waiting; a line that cannot be written at once is
// dropped and counted. Files are written as they are. Under printLock.
struct ErrorOutput {
    unsigned long dropped = 0;

    // Writes all of text or nothing more; false when the line (or its rest) was dropped.
    bool Write(const char* text, size_t length) {
        struct stat st;
        if (fstat(STDERR_FILENO, &st) != 0) return false;
        if (S_ISSOCK(st.st_mode))
            return send(STDERR_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                   ssize_t(length);
        const bool waits = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
        const int h = waits ? open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC)
                            : STDERR_FILENO;
        if (h < 0) return false;
        bool written = true;
        while (length > 0) {
            ssize_t n = write(h, text, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                break;
            }
            text += n;
            length -= size_t(n);
        }
        if (h != STDERR_FILENO) close(h);
        return written;
    }

    void Print(const char* text, size_t length) {
        if (dropped != 0) {
            char note[80];
            int n = snprintf(note, sizeof(note), "ZrPrintf: %lu lines dropped (stderr full).\n",
                             dropped);
            if (n > 0 && !Write(note, size_t(n))) {
                ++dropped;
                return;
            }
            dropped = 0;
        }
        if (!Write(text, length)) ++dropped;
    }
};

ErrorOutput errorOutput;

}  // namespace

void ZrPrintf(const char* format, ...) {
    if (format == nullptr) return;
    CZrReport::Summary summary;
    CZrReport* report = CZrReport::Current();
    const bool admitted = report == nullptr || report->Admit(format, summary);
    ZrPrintSummary(summary);
    if (!admitted) return;
    char small[512];
    std::string big;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    const char* text = small;
    if (n >= int(sizeof(small))) {
        big.resize(size_t(n) + 1);
        vsnprintf(&big[0], big.size(), format, copy);
        text = big.c_str();
    }
    va_end(copy);
    if (n < 0) return;
    std::lock_guard<std::mutex> guard(printLock);
    errorOutput.Print(text, size_t(n));
    ZrPrintHook hook = printHook.load();
    if (hook != nullptr) hook(text);
}

void ZrSetPrintHook(ZrPrintHook hook) {
    std::lock_guard<std::mutex> guard(printLock);
    printHook.store(hook);
}
