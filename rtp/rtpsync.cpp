// The timeline of a session's tracks; see rtpsync.h.
#include "rtp/rtpsync.h"

namespace {

const int64_t kNtpToUnixSeconds = 2208988800LL;  // 1900 to 1970
const uint64_t kNtp2000 = 3155673600ULL;         // 2000-01-01 in NTP seconds

}  // namespace

const int CRTPSync::kSlots;

void CRTPSync::Reset(uint32_t slotMask, bool camera) {
    *this = CRTPSync();
    slots = slotMask;
    cameraTime = camera;
}

int64_t CRTPSync::NtpToUnixUs(uint64_t ntp) {
    const int64_t seconds = int64_t(ntp >> 32) - kNtpToUnixSeconds;
    // Rounded: 0.1 s is no whole number of 2^-32 s.
    const int64_t fraction = int64_t(((ntp & 0xFFFFFFFFu) * 1000000u + (1ull << 31)) >> 32);
    return seconds * 1000000 + fraction;
}

bool CRTPSync::IsPlausible(uint64_t ntp) {
    return (ntp >> 32) >= kNtp2000;
}

void CRTPSync::OnSenderReport(int slot, uint64_t ntp, int64_t wallUs) {
    if (slot < 0 || slot >= kSlots) return;
    reported |= 1u << slot;
    if (!anchored) {
        offsetUs = wallUs - NtpToUnixUs(ntp);
        anchored = true;
    }
}

void CRTPSync::OnClockJump(int) {
    reported = 0;
    anchored = false;
}

bool CRTPSync::WallUsOf(int slot, uint64_t ntp, int64_t& wallUs) const {
    if (slot < 0 || slot >= kSlots || (reported & (1u << slot)) == 0) return false;
    if (cameraTime) {
        wallUs = NtpToUnixUs(ntp);
        return true;
    }
    // One track alone has nothing to line up with: its frames keep their local times.
    const uint32_t all = (1u << kSlots) - 1;
    if (!anchored || slots != all || (reported & all) != all) return false;
    wallUs = NtpToUnixUs(ntp) + offsetUs;
    return true;
}
