#include "support/zrthreadpool.h"
// STUB: to be implemented.
CZrThreadPool::CZrThreadPool(int32_t, const char*, int32_t, uint32_t w) : maxWait(w) {}
CZrThreadPool::~CZrThreadPool() {}
void CZrThreadPool::Destroy(CZrThreadPool* p) { delete p; }
int32_t CZrThreadPool::Attach(CZrObject*, ZrPoolCallback) { return 0; }
int32_t CZrThreadPool::Detach(CZrObject*, ZrPoolCallback) { return 0; }
bool CZrThreadPool::IsWorkerThread() const { return false; }
void CZrThreadPool::Run() {}
