#include "support/zrtime.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<uint64_t> testOffsetMs{0};

void ToRecord(const struct tm& t, ZrTimeRecord& r) {
    r.year = uint16_t(t.tm_year + 1900);
    r.month = uint8_t(t.tm_mon + 1);
    r.day = uint8_t(t.tm_mday);
    r.hour = uint8_t(t.tm_hour);
    r.minute = uint8_t(t.tm_min);
    r.second = uint8_t(t.tm_sec);
}

bool SameRecord(const ZrTimeRecord& a, const ZrTimeRecord& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

// Reads n decimal digits; -1 when one is not a digit.
int Digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

}  // namespace

CZrTime::CZrTime(const ZrTimeRecord* r, uint16_t ms) {
    if (r != nullptr) record = *r;
    millisecond = ms;
}

void CZrTime::Empty() {
    record = ZrTimeRecord{};
    millisecond = 0;
}

bool CZrTime::IsEmpty() const {
    return record.year == 0 && record.month == 0 && record.day == 0 && record.hour == 0 &&
           record.minute == 0 && record.second == 0 && millisecond == 0;
}

void CZrTime::FillCurrentTime(bool utc) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    SetUnixMs(int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000, utc);
}

void CZrTime::SetUnixMs(int64_t unixMs, bool utc) {
    // Every audio frame takes a time: the calendar fields of the last second are kept per
    // thread, since the zone lookup costs more than the rest of the frame's hand-off.
    struct Calendar {
        time_t seconds = -1;
        bool utc = false;
        ZrTimeRecord record{};
    };
    thread_local Calendar last;
    int64_t whole = unixMs / 1000, rest = unixMs % 1000;
    if (rest < 0) {
        rest += 1000;
        --whole;
    }
    const time_t seconds = time_t(whole);
    if (seconds != last.seconds || utc != last.utc) {
        struct tm t;
        if (utc)
            gmtime_r(&seconds, &t);
        else
            localtime_r(&seconds, &t);
        ToRecord(t, last.record);
        last.seconds = seconds;
        last.utc = utc;
    }
    record = last.record;
    millisecond = uint16_t(rest);
}

uint64_t CZrTime::MonotonicUs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

int64_t CZrTime::WallUs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void CZrTime::SetTime() {
    FillCurrentTime(false);
}

void CZrTime::SetTime(const struct tm* t) {
    if (t == nullptr) {
        Empty();
        return;
    }
    ToRecord(*t, record);
    millisecond = 0;
}

void CZrTime::Add(uint32_t ms) {
    AddMs(int64_t(ms));
}

void CZrTime::AddMs(int64_t ms) {
    int64_t total = int64_t(millisecond) + ms;
    int64_t carry = total / 1000, rest = total % 1000;
    if (rest < 0) {
        rest += 1000;
        --carry;
    }
    millisecond = uint16_t(rest);
    // The record is a calendar value: normalise it as if it were UTC so that no daylight-saving
    // shift of the local zone moves it. Every frame adds its offset to the same reference time,
    // and the sum moves on once a second, so both conversions are kept per thread.
    struct Conversions {
        bool known = false;
        ZrTimeRecord from{};
        time_t fromSeconds = 0;
        time_t toSeconds = 0;
        ZrTimeRecord to{};
    };
    thread_local Conversions last;
    const bool known = last.known;
    if (!known || !SameRecord(record, last.from)) {
        struct tm t = {};
        t.tm_year = record.year - 1900;
        t.tm_mon = record.month > 0 ? record.month - 1 : 0;
        t.tm_mday = record.day > 0 ? record.day : 1;
        t.tm_hour = record.hour;
        t.tm_min = record.minute;
        t.tm_sec = record.second;
        last.from = record;
        last.fromSeconds = timegm(&t);
        last.known = true;
    }
    const time_t seconds = last.fromSeconds + time_t(carry);
    if (!known || seconds != last.toSeconds) {
        struct tm out;
        gmtime_r(&seconds, &out);
        ToRecord(out, last.to);
        last.toSeconds = seconds;
    }
    record = last.to;
}

void CZrTime::clone(const CZrTime& other) {
    record = other.record;
    millisecond = other.millisecond;
}

void CZrTime::SetYear(int32_t v) {
    record.year = uint16_t(2000 + v);
}
void CZrTime::SetMonth(int32_t v) {
    record.month = uint8_t(v);
}
void CZrTime::SetDay(int32_t v) {
    record.day = uint8_t(v);
}
void CZrTime::SetHour(int32_t v) {
    record.hour = uint8_t(v);
}
void CZrTime::SetMinute(int32_t v) {
    record.minute = uint8_t(v);
}
void CZrTime::SetSecond(int32_t v) {
    record.second = uint8_t(v);
}

// YYYYMMDDThhmmss, as in the clock= range of RTSP (RFC 2326 3.7) without its fraction.
int32_t CZrTime::ParseISO8601(const char* text) {
    if (text == nullptr) return -4;
    for (int i = 0; i < 15; ++i)
        if (text[i] == 0) return -4;
    if (text[8] != 'T' && text[8] != 't') return -4;
    int year = Digits(text, 4), month = Digits(text + 4, 2), day = Digits(text + 6, 2);
    int hour = Digits(text + 9, 2), minute = Digits(text + 11, 2), second = Digits(text + 13, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return -4;
    record.year = uint16_t(year);
    record.month = uint8_t(month);
    record.day = uint8_t(day);
    record.hour = uint8_t(hour);
    record.minute = uint8_t(minute);
    record.second = uint8_t(second);
    millisecond = 0;
    return 0;
}

uint64_t CZrTime::GetTimeMS() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
           testOffsetMs.load(std::memory_order_relaxed);
}

void CZrTime::AdvanceForTest(uint64_t ms) {
    testOffsetMs.fetch_add(ms);
}
