#include "ZrRtsp.h"

// The lock is recursive and held through Commit, so a handler may Attach or Detach on the
// worker thread while host threads wait. An entry detached during a Commit is cleared in place
// (the loop's indexes stay valid) and the vector is compacted when the outermost Commit ends.

IZrSignal::IZrSignal(int32_t) {}

IZrSignal::~IZrSignal() {}

int32_t IZrSignal::Attach(CZrObject* observer, ZrSignalHandler handler) {
    if (observer == nullptr || handler == nullptr) return ZR_EINVAL;
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const Entry& e : entries)
        if (e.observer == observer && e.handler == handler) return ZR_OK;
    entries.push_back(Entry{observer, handler});
    return ZR_OK;
}

int32_t IZrSignal::Detach(CZrObject* observer, ZrSignalHandler handler) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.observer != observer || e.handler != handler || observer == nullptr) continue;
        if (depth > 0) {
            e.observer = nullptr;
            removed = true;
        } else {
            entries.erase(entries.begin() + long(i));
        }
        return ZR_OK;
    }
    return ZR_ENOTREADY;
}

int32_t IZrSignal::Commit(CZrObject* sender, uint32_t code, void* data, void* extra) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ++depth;
    // Observers attached by a handler are called from the next Commit on.
    size_t count = entries.size();
    for (size_t i = 0; i < count && i < entries.size(); ++i) {
        Entry e = entries[i];
        if (e.observer != nullptr) (e.observer->*e.handler)(sender, code, data, extra);
    }
    if (--depth == 0 && removed) {
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].observer != nullptr) entries[kept++] = entries[i];
        entries.resize(kept);
        removed = false;
    }
    return ZR_OK;
}
