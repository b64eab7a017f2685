#include "support/zrprintf.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "support/zrreport.h"

namespace {
std::mutex printLock;
std::atomic<ZrPrintHook> printHook{nullptr};

// The host's stderr may be a pipe that nobody reads, and a write to a full pipe waits for ever.
// A line goes to a pipe only when the pipe has room for all of it (a write of up to PIPE_BUF
// bytes is then taken whole at once), to a socket without waiting; otherwise it is dropped and
// counted. Files and terminals are written as they are. Under printLock.
struct ErrorOutput {
    unsigned long dropped = 0;

    // Writes all of text or nothing; false when the line was dropped.
    bool Write(const char* text, size_t length) {
        struct stat st;
        if (fstat(STDERR_FILENO, &st) != 0) return false;
        if (S_ISSOCK(st.st_mode))
            return send(STDERR_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                   ssize_t(length);
        if (S_ISFIFO(st.st_mode)) {
            const int capacity = fcntl(STDERR_FILENO, F_GETPIPE_SZ);
            int unread = 0;
            if (capacity < 0 || ioctl(STDERR_FILENO, FIONREAD, &unread) != 0) return false;
            if (unread < 0 || size_t(capacity - unread) < length)
                return false;
        }
        while (length > 0) {
            ssize_t n = write(STDERR_FILENO, text, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text += n;
            length -= size_t(n);
        }
        return true;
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
