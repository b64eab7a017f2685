#include "support/zrreport.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/zrprintf.h"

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

bool CZrReport::Admit(const char* format, Summary& summary) {
    const uint64_t now = NowMs();
    Kind* kind = nullptr;
    Kind* oldest = &kinds[0];
    for (Kind& k : kinds) {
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
    currentReport = nullptr;
    ZrPrintf("%u more like this: %.*s\n", unsigned(summary.count), int(length), summary.format);
    currentReport = report;
}
