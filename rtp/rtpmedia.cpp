#include "rtp/rtpmedia.h"
// STUB: to be implemented.
CRTPMedia::CRTPMedia(CRTPSocket* t) : track(t) {}
CRTPMedia::~CRTPMedia() {}
int32_t CRTPMedia::ParseFmtp(const char*) { return -10; }
int32_t CRTPMedia::OnRecvRTP(CRTPParser*) { return -10; }
CZrVideoHead* CRTPMedia::GetVideoHead() { return nullptr; }
int32_t CRTPMedia::PackFrame() { return -10; }
void CRTPMedia::ParseTimeRange() {}
CRTPMediaVideo::CRTPMediaVideo(CRTPSocket* t) : CRTPMedia(t) {}
CRTPMediaVideo::~CRTPMediaVideo() {}
int32_t CRTPMediaVideo::OnRecvRTP(CRTPParser*) { return 0; }
int32_t CRTPMediaVideo::SetupDesc(CZrMediaDesc*) { return -7; }
CZrVideoHead* CRTPMediaVideo::GetVideoHead() { return head; }
void CRTPMediaVideo::ResetFrame(bool) {}
int32_t CRTPMediaVideo::UpdateFrameRate() { return 0; }
int32_t CRTPMediaVideo::GetLiveFrameTime(CZrTime&, bool) { return 0; }
CRTPMediaAudio::CRTPMediaAudio(CRTPSocket* t) : CRTPMedia(t) {}
CRTPMediaAudio::~CRTPMediaAudio() {}
int32_t CRTPMediaAudio::OnRecvRTP(CRTPParser*) { return 0; }
void CRTPMediaAudio::ResetFrame() {}
