// Wall-clock time: a local date-time record and a millisecond part, plus a monotonic
// millisecond clock for differences that tests can advance.
#ifndef ZR_TIME_H
#define ZR_TIME_H

#include <cstdint>
#include <ctime>

#include "ZrRtsp.h"

class CZrTime : public CZrObject {
public:
    CZrTime(const ZrTimeRecord* record = nullptr, uint16_t ms = 0);
    void Empty();
    bool IsEmpty() const;
    void FillCurrentTime(bool utc = false);  // now, local time
    // The local time (UTC with utc) of a moment given in milliseconds since 1970 UTC.
    void SetUnixMs(int64_t unixMs, bool utc = false);
    void SetTime();                          // now
    void SetTime(const struct tm* t);        // a broken-down local time
    void Add(uint32_t ms);                   // moves forward, carrying into the date
    void AddMs(int64_t ms);                  // moves forward or back, carrying into the date
    void clone(const CZrTime& other);
    void GetTime(ZrTimeRecord& out) const { out = record; }
    uint16_t GetMillisecond() const { return millisecond; }
    void SetYear(int32_t yearsAfter2000);
    void SetMonth(int32_t v);
    void SetDay(int32_t v);
    void SetHour(int32_t v);
    void SetMinute(int32_t v);
    void SetSecond(int32_t v);
    // YYYYMMDDThhmmss (15 characters read at most). 0 when read, -4 otherwise.
    int32_t ParseISO8601(const char* text);

    // Milliseconds of a monotonic clock, for differences and timers.
    static uint64_t GetTimeMS();
    // Microseconds of the monotonic clock, for packet arrival times (not moved by tests), and
    // of the wall clock since 1970 UTC.
    static uint64_t MonotonicUs();
    static int64_t WallUs();
    // Tests only: moves GetTimeMS forward without waiting.
    static void AdvanceForTest(uint64_t ms);

    ZrTimeRecord record{};
    uint16_t millisecond = 0;
};

#endif
