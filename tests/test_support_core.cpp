// Support layer: strings, times, base64, MD5, timers, the bit-rate meter, packets and media
// descriptions.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZrRtsp.h"
#include "support/zrbase64.h"
#include "support/zrbitrate.h"
#include "support/zrmd5.h"
#include "support/zrsha256.h"
#include "support/zrrandom.h"
#include "support/zrstring.h"
#include "support/zrtime.h"
#include "support/zrtimeout.h"

namespace {

// Copies by the counted length, not up to the first NUL, so a wrong length shows up as a mismatch.
// Null data reads as an empty string, because std::string must not be built from a null pointer.
std::string Text(const CZrString& s) {
    return std::string(s.data ? s.data : "", s.length);
}

TEST(ZrString, AppendGrowsAndStaysTerminated) {
    // Starts with no room at all, so the first append already has to grow the buffer.
    CZrString s(0, 5);
    EXPECT_EQ(s.GetSpace(), 0u);
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        // AppendDAT returns the new total length, not the number of bytes added: 3 after the first
        // call, 3000 after the last.
        ASSERT_EQ(s.AppendDAT("abc", 3), int32_t(expected.size() + 3));
        expected += "abc";
    }
    EXPECT_EQ(Text(s), expected);
    EXPECT_EQ(s.data[s.length], 0);
    EXPECT_GE(s.capacity, s.length);

    s.Empty(false);
    EXPECT_EQ(s.length, 0u);
    EXPECT_GE(s.capacity, 3000u);  // capacity kept
    EXPECT_STREQ(s.c_str(), "");

    s.Append("%s %u %d %p %.3f", "x", 7u, -3, nullptr, 1.5);
    // How %p prints a null pointer depends on the C library, so the comparison stops after "(n"
    // and the number that follows is searched for separately.
    EXPECT_EQ(Text(s).substr(0, 9), "x 7 -3 (n");
    EXPECT_NE(Text(s).find("1.500"), std::string::npos);

    std::string big(5000, 'q');
    s = "";
    s.Append("%s!", big.c_str());  // longer than any fixed scratch buffer
    EXPECT_EQ(Text(s), big + "!");

    s = "head";
    // Adding a null pointer changes nothing, whereas assigning one, as done further down, empties
    // the string.
    s += nullptr;
    s += "-tail";
    EXPECT_EQ(Text(s), "head-tail");
    CZrString copy(s);
    EXPECT_EQ(Text(copy), "head-tail");
    s = nullptr;
    EXPECT_EQ(s.length, 0u);
}

TEST(ZrString, ReserveAddAndFlush) {
    CZrString s;
    ASSERT_EQ(s.Init(65536), 0);
    // The terminator is not part of the capacity: all 65536 bytes are free for text, and the last
    // check of this test reads data[65536], one byte past them.
    EXPECT_EQ(s.GetSpace(), 65536u);
    // Writing through data does not move the length; Add does that and must leave a NUL behind the
    // new end. The copy brings none of its own, since 15 is the length of the text alone.
    memcpy(s.data + s.length, "RTSP/1.0 200 OK", 15);  // written into the room, then counted
    s.Add(15);
    EXPECT_EQ(s.GetSpace(), 65536u - 15);
    EXPECT_EQ(s.data[15], 0);

    // The rows build on each other, because each Flush drops bytes from the front of what the last
    // one left. 5 removes "RTSP/", 4 removes "1.0 ", and 100 is more than the 6 bytes still there,
    // which empties the string.
    struct {
        uint32_t flush;
        const char* left;
    } cases[] = {{0, "RTSP/1.0 200 OK"}, {5, "1.0 200 OK"}, {4, "200 OK"}, {100, ""}};
    for (const auto& c : cases) {
        s.Flush(c.flush);
        EXPECT_EQ(Text(s), c.left) << c.flush;
        EXPECT_EQ(s.data[s.length], 0);
    }
    EXPECT_EQ(s.capacity, 65536u);
    s.Add(1000000);  // never counts past the capacity
    // The length was 0 after the last Flush, so the million is cut to 65536.
    EXPECT_EQ(s.length, s.capacity);
    EXPECT_EQ(s.data[s.length], 0);
}

TEST(ZrString, StaticHelpers) {
    // Clone hands back memory that the caller releases with free. With a count it copies that many
    // characters and terminates them; a null source gives null.
    char* c = CZrString::Clone("abcdef", 3);
    EXPECT_STREQ(c, "abc");
    free(c);
    c = CZrString::Clone("abcdef");
    EXPECT_STREQ(c, "abcdef");
    free(c);
    EXPECT_EQ(CZrString::Clone(nullptr), nullptr);

    // Only the left side is trimmed, spaces and tabs alike; the trailing space stays.
    EXPECT_STREQ(CZrString::TrimL(" \t value "), "value ");
    EXPECT_STREQ(CZrString::TrimL(""), "");
    EXPECT_EQ(CZrString::TrimL(nullptr), nullptr);
    EXPECT_TRUE(CZrString::IsEmpty(nullptr));
    EXPECT_TRUE(CZrString::IsEmpty(""));
    EXPECT_FALSE(CZrString::IsEmpty(" "));

    const char* text = "a=rtpmap:96 H264/90000";
    // The text to look for comes first, the text to search second. The result points into the
    // searched text: "a=rtpmap:" is 9 characters and "96 " another 3, hence 12.
    EXPECT_EQ(CZrString::Find("H264", text, 0), text + 12);
    EXPECT_EQ(CZrString::Find("h264", text, 0), nullptr);  // case-sensitive
    EXPECT_EQ(CZrString::Find("x", nullptr, 0), nullptr);

    CZrString out("Basic ");
    // The encoder appends to the string it is given, so the "Basic " prefix survives.
    EXPECT_EQ(CZrString::BASE64Encode(out, "user:pass", 9), 0);
    EXPECT_EQ(Text(out), "Basic dXNlcjpwYXNz");
}

// RFC 4648 section 10.
TEST(ZrBase64, Rfc4648Vectors) {
    // The lengths 1 to 6 go twice through the three padding cases: two '=' for "f", one for "fo",
    // none for "foo".
    struct {
        const char* plain;
        const char* encoded;
    } cases[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char* text = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(ZRBASE64Encode(&text, &n, c.plain, uint32_t(strlen(c.plain))), 0);
        EXPECT_STREQ(text, c.encoded);
        EXPECT_EQ(n, strlen(c.encoded));
        free(text);

        std::string unpadded(c.encoded);
        // Cuts the padding: in "Zg==" the last character other than '=' is at index 1, so erasing
        // from 2 leaves "Zg". The decoder must accept both spellings, even when strict.
        unpadded.erase(unpadded.find_last_not_of('=') + 1);
        for (const std::string& input : {std::string(c.encoded), unpadded}) {
            uint8_t* bytes = nullptr;
            ASSERT_EQ(ZRBASE64Decode(&bytes, &n, input.c_str(), 1), 0) << input;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), n), c.plain) << input;
            free(bytes);
        }
    }
    // The outputs start with a bogus pointer and a count of 9, so the checks prove that a failing
    // call resets both instead of leaving them alone. Empty input counts as a failure, with -4.
    char* text = reinterpret_cast<char*>(1);
    uint32_t n = 9;
    EXPECT_EQ(ZRBASE64Encode(&text, &n, "", 0), -4);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(ZrBase64, DecodeSkipsLineEndsAndStopsStrictly) {
    // White space is skipped even when strict is 1. Any other foreign character ends a strict
    // decode, but is skipped when strict is 0, as the '*' row shows. Input without a single data
    // character gives -4 and no bytes.
    struct {
        const char* input;
        int32_t strict;
        int32_t result;
        const char* plain;
    } cases[] = {
        {"Zm9v\r\nYmFy", 1, 0, "foobar"},
        {" Zm9v YmFy\n", 1, 0, "foobar"},
        {"Zg==,Zm8=", 1, 0, "f"},  // ends at the first character outside the alphabet
        {"Zm9v*YmFy", 0, 0, "foobar"},
        {"", 1, -4, ""},
        {"====", 1, -4, ""},
    };
    for (const auto& c : cases) {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(ZRBASE64Decode(&bytes, &n, c.input, c.strict), c.result) << c.input;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), n), c.plain) << c.input;
        free(bytes);
    }
}

// RFC 1321 appendix A.5.
TEST(ZrMD5, Rfc1321Suite) {
    // The last two inputs, 62 and 80 bytes long, need a second 64-byte block: the first only for
    // its padding, the other for data too.
    struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // Room for 32 lower-case hex digits and the NUL that the string comparison relies on.
        char out[40];
        ZrMD5Data(c.input, uint32_t(strlen(c.input)), out);
        EXPECT_STREQ(out, c.digest) << c.input;
    }
}

// FIPS 180-4 examples (one block, two blocks, the 896-bit message, a million 'a'), and the
// lengths where the padding moves to a second block (55, 56) or a block fills (63, 64, 119, 120),
// whose digests come from Python's hashlib.
TEST(ZrSHA256, Fips180Vectors) {
    // Padding takes at least 9 bytes, a marker and an 8-byte length. 55 + 9 = 64 just fills one
    // block, while 56 spills into a second; in the same way 119 + 9 = 128 fills two and 120 needs
    // a third.
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {std::string(65, 'x'), "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
        {std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
        {std::string(120, 'x'), "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
    };
    for (const auto& c : cases) {
        char out[65];
        ZrSHA256Data(c.input.data(), uint32_t(c.input.size()), out);
        EXPECT_STREQ(out, c.digest) << c.input.size() << " bytes";
    }
    // The raw form writes the 32 digest bytes without hex or a terminator; the first and last must
    // match the "abc" row above.
    uint8_t raw[32];
    ZrSHA256Raw("abc", 3, raw);
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
}

TEST(ZrTime, AddCarriesIntoTheDate) {
    // The 40-day row adds 3456000000 ms, which fits in uint32_t but not in a signed 32-bit
    // integer; the u suffix keeps that product unsigned.
    struct {
        ZrTimeRecord start;
        uint16_t ms;
        int64_t add;
        ZrTimeRecord end;
        uint16_t endMs;
    } cases[] = {
        {{2026, 3, 14, 23, 59, 59}, 500, 600, {2026, 3, 15, 0, 0, 0}, 100},       // midnight
        {{2026, 3, 14, 23, 59, 59}, 500, 400, {2026, 3, 14, 23, 59, 59}, 900},    // same start
        {{2026, 3, 14, 23, 59, 58}, 0, 1500, {2026, 3, 14, 23, 59, 59}, 500},     // same end
        {{2026, 1, 31, 23, 59, 59}, 0, 1000, {2026, 2, 1, 0, 0, 0}, 0},           // month
        {{2024, 2, 28, 23, 0, 0}, 0, 3600000, {2024, 2, 29, 0, 0, 0}, 0},         // leap day
        {{2025, 12, 31, 23, 59, 59}, 999, 1, {2026, 1, 1, 0, 0, 0}, 0},           // year
        {{2026, 6, 1, 12, 0, 0}, 0, 86400000u * 40, {2026, 7, 11, 12, 0, 0}, 0},  // 40 days
        {{2026, 3, 15, 0, 0, 0}, 100, -600, {2026, 3, 14, 23, 59, 59}, 500},      // back
        {{2026, 1, 1, 0, 0, 0}, 0, -1, {2025, 12, 31, 23, 59, 59}, 999},          // year back
        {{2026, 3, 14, 8, 0, 0}, 250, -250, {2026, 3, 14, 8, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        CZrTime t(&c.start, c.ms);
        // Add takes an unsigned 32-bit count, so the rows that go back in time need the signed
        // AddMs. In the first row 500 + 600 = 1100 ms carries one second, which rolls over
        // midnight, and leaves 100 ms.
        if (c.add >= 0)
            t.Add(uint32_t(c.add));
        else
            t.AddMs(c.add);
        ZrTimeRecord r;
        t.GetTime(r);
        EXPECT_EQ(r.year, c.end.year);
        EXPECT_EQ(r.month, c.end.month);
        EXPECT_EQ(r.day, c.end.day);
        EXPECT_EQ(r.hour, c.end.hour);
        EXPECT_EQ(r.minute, c.end.minute);
        EXPECT_EQ(r.second, c.end.second);
        EXPECT_EQ(t.GetMillisecond(), c.endMs);
    }
}

TEST(ZrTime, ParseISO8601) {
    struct {
        const char* text;
        int32_t result;
        ZrTimeRecord record;
    } cases[] = {
        {"20260314T081500", 0, {2026, 3, 14, 8, 15, 0}},
        {"20260314T081500Z", 0, {2026, 3, 14, 8, 15, 0}},  // read to 15 characters
        {"20261314T081500", -4, {}},                       // month 13
        {"20260314 081500", -4, {}},
        {"20260314T0815", -4, {}},  // short: nothing past the NUL is read
        {"2026031xT081500", -4, {}},
        {"", -4, {}},
    };
    for (const auto& c : cases) {
        CZrTime t;
        EXPECT_EQ(t.ParseISO8601(c.text), c.result) << c.text;
        // A failed parse must leave the time empty, with no half-read fields; there is no record
        // to compare in these rows.
        if (c.result != 0) {
            EXPECT_TRUE(t.IsEmpty()) << c.text;
            continue;
        }
        ZrTimeRecord r;
        t.GetTime(r);
        EXPECT_EQ(r.year, c.record.year);
        EXPECT_EQ(r.month, c.record.month);
        EXPECT_EQ(r.day, c.record.day);
        EXPECT_EQ(r.hour, c.record.hour);
        EXPECT_EQ(r.minute, c.record.minute);
        EXPECT_EQ(r.second, c.record.second);
    }
    CZrTime t;
    EXPECT_EQ(t.ParseISO8601(nullptr), -4);
    // A two-digit year counts from 2000, so 26 reads back as 2026.
    t.SetYear(26);
    ZrTimeRecord r;
    t.GetTime(r);
    EXPECT_EQ(r.year, 2026);
}

TEST(ZrTime, CurrentTimeAndTestClock) {
    CZrTime t;
    EXPECT_TRUE(t.IsEmpty());
    t.FillCurrentTime(false);
    ZrTimeRecord r;
    t.GetTime(r);
    EXPECT_GE(r.year, 2024);
    EXPECT_LT(t.GetMillisecond(), 1000);

    uint64_t before = CZrTime::GetTimeMS();
    CZrTime::AdvanceForTest(3600000);
    // At least, not exactly: real time also passes between the two readings.
    EXPECT_GE(CZrTime::GetTimeMS(), before + 3600000);
}

TEST(ZrTimeout, ArmsChecksAndDisarms) {
    CZrTimeout t;
    EXPECT_FALSE(t.Check(0, false));  // never armed
    t.Setup(10000);
    EXPECT_FALSE(t.Check(0, false));
    // The margin of almost 1000 ms lets a slow machine pass. The two steps that follow, 9000 and
    // 1000 ms, add up to the full period.
    EXPECT_GT(t.Remaining(), 9000u);
    CZrTime::AdvanceForTest(9000);
    EXPECT_FALSE(t.Check(0, false));
    CZrTime::AdvanceForTest(1000);
    EXPECT_TRUE(t.Check(0, false));
    EXPECT_TRUE(t.Check(0, false));  // stays past until re-armed
    EXPECT_EQ(t.Remaining(), 0u);

    // With true as second argument an expired timer still reports the expiry once, then starts a
    // new period, so the next check is false again.
    EXPECT_TRUE(t.Check(0, true));  // re-armed for another period
    EXPECT_FALSE(t.Check(0, false));

    t.duration = 0;  // the module disarms a timer by clearing its duration
    // 20000 ms is well past the period re-armed above, so only the cleared duration can explain
    // the false that follows.
    CZrTime::AdvanceForTest(20000);
    EXPECT_FALSE(t.Check(0, false));
    t.Setup(0);
    EXPECT_FALSE(t.Check(0, false));
}

// Every byte of the request is written, whatever its size (a large one comes from the kernel in
// parts), and two requests do not repeat each other. Over 64 KiB every byte value turns up.
TEST(ZrRandom, FillsEveryByteAndDoesNotRepeat) {
    for (size_t size : {size_t(1), size_t(16), size_t(257), size_t(64 * 1024), size_t(1 << 22)}) {
        SCOPED_TRACE(size);
        // One extra byte behind the requested size serves as a guard and must stay zero.
        std::string a(size + 1, '\0'), b(size + 1, '\0');
        ZrRandomBytes(&a[0], size);
        ZrRandomBytes(&b[0], size);
        EXPECT_EQ(a[size], '\0') << "wrote past the end";
        // Single bytes are not compared, since two random ones are equal once in 256 tries.
        if (size >= 16) {
            EXPECT_NE(a, b);
            // The last 16 bytes are all zero only if they were never written (1 in 2^128).
            EXPECT_NE(a.substr(size - 16, 16), std::string(16, '\0'));
        }
        if (size >= 64 * 1024) {
            bool seen[256] = {};
            for (size_t i = 0; i < size; ++i)
                seen[uint8_t(a[i])] = true;
            // In 64 KiB each value is expected 65536 / 256 = 256 times, so a missing one points to
            // a fault, not to chance.
            EXPECT_EQ(std::count(seen, seen + 256, true), 256);
        }
    }
}

// A steady 1 Mbit/s (5000 bytes every 40 ms) reads true however far the current slot has
// run: the rate divides by the time the window covers, not by the window's full length. Before
// the window fills, that time counts from the first byte.
TEST(NETBitRate, SteadyStreamReadsItsRate) {
    // Slots of 1000 ms in a window of 5000 ms.
    CNETBitRate meter(1000, 5000);
    EXPECT_EQ(meter.GetRate(0), 0u);
    // Goes to the next whole second and 370 ms beyond: a clock at 200 ms within its second moves
    // by 800 + 370 = 1170.
    CZrTime::AdvanceForTest(1000 - CZrTime::GetTimeMS() % 1000 + 370);  // mid-slot start
    double worstEarly = 0, worstLate = 0;
    for (int frame = 0; frame < 250; ++frame) {  // 10 s
        meter.Update(5000, 0);
        double error = std::fabs(double(meter.GetRate(0)) / 1e6 - 1.0);
        // 25 frames make one second, so 25 to 124 is the time before the window is full. One frame
        // too many weighs up to 4% there, 26 frames over 1 s, and about 1% later, hence the two
        // limits.
        if (frame >= 25 && frame < 125) worstEarly = std::max(worstEarly, error);
        if (frame >= 125) worstLate = std::max(worstLate, error);
        CZrTime::AdvanceForTest(40);
    }
    EXPECT_LT(worstLate, 0.02) << "after 5 s";
    EXPECT_LT(worstEarly, 0.05) << "from 1 s to 5 s";

    // Two silent seconds later (10.37 s after the start of a slot, 12.37 s) the window runs
    // from 8 s: it holds the 59 frames sent from then to 10.33 s, 295000 bytes over 4.37 s.
    CZrTime::AdvanceForTest(2000);
    // 295000 * 8 / 4.37 = 540046 bit/s. The tolerance leaves roughly 0.12 s for real time that
    // passes during the test.
    EXPECT_NEAR(meter.GetRate(0), 540046.0, 15000.0);
    CZrTime::AdvanceForTest(10000);  // silence empties it
    EXPECT_EQ(meter.GetRate(0), 0u);
}

// The first frame alone is not read as its bytes over a few milliseconds.
TEST(NETBitRate, FirstBytesCountOverOneSlotAtLeast) {
    CNETBitRate meter(1000, 5000);
    meter.Update(25000, 0);
    // 25000 bytes are 200000 bits, divided by one full slot of 1 s. Over 5 ms the same frame would
    // read as 40 Mbit/s.
    EXPECT_EQ(meter.GetRate(0), 200000u);
}

TEST(Packet, AcquireDataAreaAndTime) {
    CPacket* p = CPacket::Acquire(200000, 0);
    ASSERT_NE(p, nullptr);
    // The usable area may be up to 20 bytes smaller than the size asked for.
    EXPECT_GE(p->FrameGetCapacity(), 200000u - 20);
    uint8_t* data = p->FrameGetData();
    memset(data, 0xAB, p->FrameGetCapacity());  // the whole area is writable
    p->FrameSetType(FRAME_TYPE_I);
    p->FrameSetLength(10);
    // FrameInit clears the length set just before, but must not move or replace the data area.
    p->FrameInit();
    EXPECT_EQ(p->FrameGetData(), data);  // the area stays across FrameInit
    EXPECT_EQ(p->FrameGetLength(), 0u);

    struct timeval tv = {1700000000, 250000};
    p->FrameSetTime(&tv);
    // The packet keeps local time, so the expected fields are derived in the zone of the machine
    // that runs the test.
    struct tm local;
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    EXPECT_EQ(p->FrameGetTime().year, local.tm_year + 1900);
    EXPECT_EQ(p->FrameGetTime().minute, local.tm_min);
    EXPECT_EQ(p->FrameGetMillisecond(), 250);
    // A null time means now. The time set above lies in 2023, so a year of 2024 or later shows
    // that it was replaced. The cast gives the null a definite pointer type.
    p->FrameSetTime(static_cast<const struct timeval*>(nullptr));
    EXPECT_GE(p->FrameGetTime().year, 2024);

    // Acquire hands out one reference. AddRef and Release return the count after the change, and p
    // must not be used once that is 0.
    EXPECT_EQ(p->AddRef(), 2);
    EXPECT_EQ(p->Release(), 1);
    EXPECT_EQ(p->Release(), 0);  // freed: the sanitizer build checks it
}

TEST(MediaDesc, SetupFromFramesAndClone) {
    CZrMediaDesc* desc = CZrMediaDesc::Create(1);
    EXPECT_EQ(desc->GetVideoHead(), nullptr);
    EXPECT_EQ(desc->GetAudioHead(), nullptr);
    EXPECT_EQ(desc->SetVideoHead(nullptr), -4);

    CPacket* p = CPacket::Acquire(1000, 0);
    p->FrameSetType(FRAME_TYPE_P);  // not a key frame: no head yet
    p->FrameSetCodec(CODEC_H264);
    // Setup returns 0 although it takes nothing from this frame, so success alone does not mean
    // that a head exists.
    EXPECT_EQ(desc->Setup(p), 0);
    EXPECT_EQ(desc->GetVideoHead(), nullptr);

    p->FrameSetType(FRAME_TYPE_JPEG);  // every JPEG frame stands alone
    p->FrameSetCodec(CODEC_JPEG);
    p->FrameSetWidth(640);
    p->FrameSetHeight(480);
    EXPECT_EQ(desc->Setup(p), 0);
    ASSERT_NE(desc->GetVideoHead(), nullptr);
    EXPECT_EQ(desc->GetVideoHead()->GetCodec(), CODEC_JPEG);
    EXPECT_EQ(desc->GetVideoHead()->GetWidth(), 640);
    EXPECT_EQ(desc->GetVideoHead()->GetHeight(), 480);

    p->FrameInit();
    p->FrameSetType(FRAME_TYPE_AUDIO);
    p->FrameSetCodec(CODEC_G711U);
    p->FrameSetFreq(8000);
    // An audio frame fills the audio head and leaves the video head in place: the clone below
    // still reports a width of 640.
    EXPECT_EQ(desc->Setup(p), 0);
    ASSERT_NE(desc->GetAudioHead(), nullptr);
    EXPECT_EQ(desc->GetAudioHead()->GetCodec(), CODEC_G711U);
    EXPECT_EQ(desc->GetAudioHead()->GetFrequency(), 8000u);
    // The packet is given up before the description is cloned, so the heads must hold their own
    // values and not refer to the frame.
    p->Release();

    CZrMediaDesc* copy = desc->Clone();
    // Changes the original, then frees it. If the clone shared its heads, it would now report AAC
    // or read freed memory.
    EXPECT_EQ(desc->SetupAudio(CODEC_AAC, 2, 48000), 0);
    EXPECT_EQ(desc->Release(), 0);
    // The clone is independent of the original and of its later changes.
    ASSERT_NE(copy->GetVideoHead(), nullptr);
    EXPECT_EQ(copy->GetVideoHead()->GetWidth(), 640);
    EXPECT_EQ(copy->GetAudioHead()->GetCodec(), CODEC_G711U);
    // The clone starts with a reference count of its own, at one.
    EXPECT_EQ(copy->AddRef(), 2);
    EXPECT_EQ(copy->Release(), 1);
    EXPECT_EQ(copy->Release(), 0);
}

}  // namespace
