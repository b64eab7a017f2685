// Diagnostics: printf-style lines to stderr, and the report of one session that rate-limits
// them so that a server cannot flood them. Tests may capture every line with a hook.
//
// The same diagnostic (the same format text) is written at most kPerPeriod times in each
// kPeriodMs; the rest are counted, and one line "N more like this: <format>" sums them up once
// the period is over. A Scope routes every ZrPrintf of its thread through one report while it
// lives, so the tracks and depacketizers that a session's pass calls need no reporter of their
// own.
#ifndef ZR_REPORT_H
#define ZR_REPORT_H

#include <cstddef>
#include <cstdint>

class CZrReport {
public:
    static const uint32_t kPeriodMs = 1000;
    static const uint32_t kPerPeriod = 3;
    static const size_t kKinds = 16;

    // A count of lines left out, to be written before anything else.
    struct Summary {
        const char* format = nullptr;
        uint32_t count = 0;
    };

    // True when a line of this format may be written now; otherwise it is counted. `summary`
    // receives the count of a period that is over (or of a kind pushed out of the table).
    bool Admit(const char* format, Summary& summary);
    // Writes the summaries of every period that is over (all of them when `all`).
    void Flush(bool all = false);
    // Milliseconds before the first period with lines left out is over, and its summary due
    // (UINT32_MAX when none is waiting).
    uint32_t NextFlushMs() const;

    // The report of the calling thread, or null.
    static CZrReport* Current();

    class Scope {
    public:
        explicit Scope(CZrReport* report);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CZrReport* outer;
        CZrReport* report;
    };

private:
    struct Kind {
        const char* format = nullptr;
        uint64_t start = 0;  // ms, steady clock
        uint32_t written = 0;
        uint32_t dropped = 0;
    };
    Kind kinds[kKinds];
};

// Writes one line to stderr without ever waiting, through the calling thread's report when a
// Scope set one.
void ZrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests only: every diagnostic line is passed to the hook as well (null removes it).
typedef void (*ZrPrintHook)(const char* text);
void ZrSetPrintHook(ZrPrintHook hook);

// Writes the line "N more like this: <format>" (no rate limit).
void ZrPrintSummary(const CZrReport::Summary& summary);

#endif
