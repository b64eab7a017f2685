// The plug-in boundary: the module function table, the stream factory, the defaults of the bare
// stream interface, and a host that loads the built module at run time and drives a stream
// through its table of virtual operations only.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ZrRtsp.h"
#include "rtsp/rtspclient.h"
#include "support/loopback_port.h"

namespace {

// Records each event under the lock, because a stream's worker thread may deliver it while the
// test thread waits. codes and senders grow with every event, errors and urls only with events
// that carry a message, so the same index means the same event in all four only while no frame
// event or event without data has come before.
class Observer : public CZrObject {
public:
    int32_t OnEvent(CZrObject* sender, uint32_t code, void* data, void*) {
        std::lock_guard<std::mutex> guard(lock);
        codes.push_back(code);
        // A frame event's data is not a CZrMsg, so it must not be cast to one. The URL is copied
        // into a string and stays readable after the handler returns.
        if (code != STREAM_EVENT_FRAME && data != nullptr) {
            errors.push_back(static_cast<CZrMsg*>(data)->GetError());
            urls.push_back(static_cast<CZrMsg*>(data)->url.GetText());
        }
        senders.push_back(sender);
        changed.notify_all();
        return 0;
    }
    bool WaitFor(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is tested before the first sleep, so events that came before this call
        // count too. The result is false when fewer than n have arrived in time.
        return changed.wait_for(guard, std::chrono::milliseconds(ms),
                                [&] { return codes.size() >= n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return codes.size();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> codes;
    std::vector<int32_t> errors;
    std::vector<std::string> urls;
    std::vector<CZrObject*> senders;
};

// The cast turns a pointer to an Observer member into the general handler type that Attach and
// Detach take. It is valid only when paired with an object that really is an Observer.
const ZrSignalHandler kHandler = static_cast<ZrSignalHandler>(&Observer::OnEvent);

// ---------------------------------------------------------------------------------------------

TEST(Boundary, GetApiFillsTable) {
    EXPECT_EQ(ZRRTSPGetAPI(nullptr), ZR_EINVAL);
    // A recognisable non-null value in entry 2 shows that the call neither fills nor clears that
    // entry; a null there could not tell clearing from leaving alone.
    void* sentinel = reinterpret_cast<void*>(0x5a5a);
    void* table[4] = {nullptr, nullptr, sentinel, nullptr};
    ASSERT_EQ(ZRRTSPGetAPI(table), 0);
    EXPECT_EQ(table[0], reinterpret_cast<void*>(&ZRRTSPInitialize));
    EXPECT_EQ(table[1], table[0]) << "one body under two names";
    EXPECT_EQ(reinterpret_cast<void*>(&ZRRTSPInvalidate),
              reinterpret_cast<void*>(&ZRRTSPInitialize));
    EXPECT_EQ(table[2], sentinel) << "entry 2 is the caller's";
    EXPECT_EQ(table[3], reinterpret_cast<void*>(&ZRRTSPGetInterface));
    // Both names are called through the table, as a host would do it, and since they share one
    // body each call must return 0.
    EXPECT_EQ(reinterpret_cast<ZRRTSPInitializeFunc>(table[0])(), 0);
    EXPECT_EQ(reinterpret_cast<ZRRTSPInitializeFunc>(table[1])(), 0);
}

TEST(Boundary, FactoryAcceptsOnlyStreamsOfItsSchemes) {
    struct Case {
        const char* name;
        const char* url;
        bool accepted;
    } cases[] = {
        {nullptr, "rtsp://10.0.0.5/live", false},
        {"", "rtsp://10.0.0.5/live", false},
        {"IZrStream", nullptr, false},
        {"IZrStream", "", false},
        {"izrstream", "rtsp://10.0.0.5/live", false},  // the name is compared with case
        {"IZrStreamX", "rtsp://10.0.0.5/live", false},
        {"IZrStream", "rtmp://10.0.0.5/live", false},
        {"IZrStream", "http://10.0.0.5/live", false},
        {"IZrStream", "rtsp://10.0.0.5/live", true},
        {"IZrStream", "rtspu://10.0.0.5/live", true},
        {"IZrStream", "rtspm://10.0.0.5/live", true},
        {"IZrStream", "rtsph://10.0.0.5/live", true},
        {"IZrStream", "RTSPH://10.0.0.5/live", true},  // the scheme without regard to case
        {"IZrStream", "RtSp://u:p@10.0.0.5:8554/live", true},
        {"IZrStream", "10.0.0.5/live", true},  // no scheme
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name ? k.name : "(null)") + " " + (k.url ? k.url : "(null)"));
        IZrStream* s = ZRRTSPGetInterface(k.name, k.url);
        EXPECT_EQ(s != nullptr, k.accepted);
        // A refused row has no object to look at. An accepted one goes on to the Release below, so
        // no stream is left over for the next row.
        if (s == nullptr) continue;
        EXPECT_STREQ(s->GetInterfaceName(), "IZrStream");
        EXPECT_STREQ(s->GetProtocol(), "rtsp");
        // The URL is the host's to give with SetUrl or Open.
        EXPECT_TRUE(static_cast<CRTSPClient*>(s)->GetUrl().IsEmptyUrl());
        EXPECT_EQ(s->Release(), 0);
    }
}

// The factory's test ignores case, Start's does not.
TEST(Boundary, UpperCaseSchemeCreatedButNotStarted) {
    IZrStream* s = ZRRTSPGetInterface("IZrStream", "RTSPH://10.0.0.5/live");
    ASSERT_NE(s, nullptr);
    Observer o;
    ASSERT_EQ(s->Attach(&o, kHandler), 0);
    ASSERT_EQ(s->SetUrl("RTSPH://10.0.0.5/live"), 0);
    // The refusal comes back as the return value alone: the observer attached before the call has
    // seen no event.
    EXPECT_EQ(s->Start(), ZR_ENOTSUP);
    EXPECT_EQ(o.Count(), 0u);
    EXPECT_EQ(s->Release(), 0);
}

TEST(Boundary, StreamReferenceCountDoesNotGovernLife) {
    IZrStream* s = ZRRTSPGetInterface("IZrStream", "rtsp://10.0.0.5/live");
    ASSERT_NE(s, nullptr);
    // The count is 1 on creation, so the first AddRef gives 2 and the second 3.
    EXPECT_EQ(s->AddRef(), 2);
    EXPECT_EQ(s->AddRef(), 3);
    // The qualified name bypasses virtual dispatch and runs the base class's counting Release,
    // which takes 3 down to 2 and leaves the object alive for the next line.
    EXPECT_EQ(s->IZrInterface::Release(), 2);
    EXPECT_EQ(s->Release(), 0);  // deletes, whatever the count
}

// A minimal stream that only supplies the pure operation, to see the interface's defaults.
class BareStream : public IZrStream {
public:
    const char* GetProtocol() override { return "bare"; }
    // Sends an event with null data, so an Observer records its code and sender but no error or
    // URL.
    void Fire() { signal.Commit(this, STREAM_EVENT_BROKEN, nullptr, nullptr); }
    const CZrUrl& Url() const { return url; }
};

TEST(Boundary, BareInterfaceDefaults) {
    BareStream s;
    EXPECT_STREQ(s.GetInterfaceName(), "IZrStream");
    EXPECT_EQ(s.AddRef(), 2);
    // The count goes 2, 1, 0, -1. The stream lives on the stack, so a Release that deleted at 0
    // would destroy an object the rest of the test still uses.
    EXPECT_EQ(s.Release(), 1);
    EXPECT_EQ(s.Release(), 0);
    EXPECT_EQ(s.Release(), -1) << "the bare count deletes nothing";

    EXPECT_EQ(s.SetUrl("rtsp://10.0.0.5/a"), 0);
    EXPECT_STREQ(s.Url().GetText(), "rtsp://10.0.0.5/a");
    // The bare Open replaces the URL that SetUrl stored.
    EXPECT_EQ(s.Open(CZrUrl("rtsp://10.0.0.5/b")), 0);
    EXPECT_STREQ(s.Url().GetText(), "rtsp://10.0.0.5/b");
    EXPECT_EQ(s.Start(), 0);
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_EQ(s.Reserved10(), 0);
    EXPECT_EQ(s.GetBitRate(), 0u);

    // The stream's own address serves as a non-null marker and is never dereferenced. It shows
    // that the two getters differ on failure: GetMediaDesc leaves the out value as it was,
    // GetKeyFrame sets it to null.
    CZrMediaDesc* desc = reinterpret_cast<CZrMediaDesc*>(&s);
    EXPECT_EQ(s.GetMediaDesc(&desc), ZR_ENOTSUP);
    EXPECT_EQ(desc, reinterpret_cast<CZrMediaDesc*>(&s)) << "out value left untouched";
    CPacket* frame = reinterpret_cast<CPacket*>(&s);
    EXPECT_EQ(s.GetKeyFrame(&frame), ZR_ENOTSUP);
    EXPECT_EQ(frame, nullptr);

    // Calls through these member pointers are still virtual, so they go through the table of
    // operations. Numbers 29 and 37 are left out because their default is false instead of an
    // error code; they are checked after the loop.
    int32_t (IZrStream::*const reserved[])() = {
        &IZrStream::Reserved16, &IZrStream::Reserved17, &IZrStream::Reserved18,
        &IZrStream::Reserved19, &IZrStream::Reserved20, &IZrStream::Reserved21,
        &IZrStream::Reserved22, &IZrStream::Reserved23, &IZrStream::Reserved24,
        &IZrStream::Reserved25, &IZrStream::Reserved26, &IZrStream::Reserved27,
        &IZrStream::Reserved28, &IZrStream::Reserved30, &IZrStream::Reserved31,
        &IZrStream::Reserved32, &IZrStream::Reserved33, &IZrStream::Reserved34,
        &IZrStream::Reserved35, &IZrStream::Reserved36, &IZrStream::Reserved38,
        &IZrStream::Reserved39, &IZrStream::Reserved40, &IZrStream::Reserved41,
        &IZrStream::Reserved42,
    };
    for (auto op : reserved)
        EXPECT_EQ((s.*op)(), ZR_ENOTSUP);
    EXPECT_FALSE(s.Reserved29());
    EXPECT_FALSE(s.Reserved37());

    // Attach and Detach reach the stream's observer hub.
    Observer o;
    EXPECT_EQ(s.Attach(&o, kHandler), 0);
    s.Fire();
    EXPECT_EQ(o.Count(), 1u);
    EXPECT_EQ(s.Detach(&o, kHandler), 0);
    // The second event finds no observer after Detach, so the count stays at 1.
    s.Fire();
    EXPECT_EQ(o.Count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A host that knows only the public header: it loads the module, takes the table and drives a
// stream through the virtual operations. The module's code, not this test's copy, runs.

std::string ModulePath() {
    // The environment variable, read at run time, takes precedence over the directory compiled in.
    const char* dir = std::getenv("ZR_BUILD_DIR");
    return std::string(dir != nullptr ? dir : ZR_BINARY_DIR) + "/libZrRtsp.so";
}

TEST(Boundary, HostLoadsModuleAndDrivesStream) {
    const std::string path = ModulePath();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) GTEST_SKIP() << path << " not built";
    // RTLD_NOW resolves every function at load time, so a missing one fails here and not in the
    // middle of the test. RTLD_LOCAL keeps the module's symbols from serving libraries loaded
    // later.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getApi = reinterpret_cast<ZRRTSPGetAPIFunc>(dlsym(module, "ZRRTSPGetAPI"));
    ASSERT_NE(getApi, nullptr);
    EXPECT_EQ(dlsym(module, "_ZN11CRTSPClient5StartEv"), nullptr) << "internals are not exported";
    // The test binary has its own ZRRTSPGetAPI. Different addresses prove that the calls below run
    // the module's code.
    EXPECT_NE(reinterpret_cast<void*>(getApi), reinterpret_cast<void*>(&ZRRTSPGetAPI));

    EXPECT_EQ(getApi(nullptr), ZR_EINVAL);
    void* table[4] = {nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(getApi(table), 0);
    EXPECT_EQ(table[0], table[1]);
    // dlsym gives the address inside the module; the test's own ZRRTSPInvalidate would not match.
    EXPECT_EQ(table[0], dlsym(module, "ZRRTSPInvalidate"));
    EXPECT_EQ(table[2], nullptr);
    EXPECT_EQ(reinterpret_cast<ZRRTSPInitializeFunc>(table[0])(), 0);
    auto getInterface = reinterpret_cast<ZRRTSPGetInterfaceFunc>(table[3]);
    ASSERT_NE(getInterface, nullptr);
    EXPECT_EQ(getInterface("izrstream", "rtsp://127.0.0.1/live"), nullptr);
    EXPECT_EQ(getInterface("IZrStream", "rtmp://127.0.0.1/live"), nullptr);

    zrtest::LoopbackPort refused(false);
    // The URL carries user information, so comparing it with the event's URL further down also
    // shows that the event reports it unshortened.
    const std::string url = refused.Url("rtsp", "/live", "user:pw@");
    IZrStream* s = getInterface("IZrStream", url.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->AddRef(), 2);
    EXPECT_STREQ(s->GetInterfaceName(), "IZrStream");
    EXPECT_STREQ(s->GetProtocol(), "rtsp");
    EXPECT_EQ(s->GetBitRate(), 0u);
    // Before any start this stream answers "not ready" where the bare interface answers "not
    // supported", and here both getters set the out value to null. The non-null marker makes that
    // write visible.
    CPacket* frame = reinterpret_cast<CPacket*>(s);
    EXPECT_EQ(s->GetKeyFrame(&frame), ZR_ENOTREADY);
    EXPECT_EQ(frame, nullptr);
    CZrMediaDesc* desc = reinterpret_cast<CZrMediaDesc*>(s);
    EXPECT_EQ(s->GetMediaDesc(&desc), ZR_ENOTREADY);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(s->Reserved16(), ZR_ENOTSUP);
    EXPECT_FALSE(s->Reserved29());
    // Stop on a stream that was never started succeeds and does not keep the later Open from
    // working.
    EXPECT_EQ(s->Stop(), 0);

    // Started on a refused port: the module's worker reports the failed connect.
    Observer o;
    // The observer is attached before Open, because the worker may report the failure before Open
    // has even returned.
    ASSERT_EQ(s->Attach(&o, kHandler), 0);
    ASSERT_EQ(s->Open(CZrUrl(url.c_str())), 0);
    ASSERT_TRUE(o.WaitFor(1));
    {
        // The worker may still be adding events, so the vectors are read under the lock. The block
        // must end before Release, which joins the worker: a handler waiting for this lock would
        // keep that join from finishing.
        std::lock_guard<std::mutex> guard(o.lock);
        EXPECT_EQ(o.codes[0], STREAM_EVENT_STATE);
        EXPECT_EQ(o.errors[0], ZR_STATE_FAILED);
        EXPECT_EQ(o.urls[0], url);
        // The cast gives the stream's address as a CZrObject, the type in which the handler
        // received the sender.
        EXPECT_EQ(o.senders[0], static_cast<CZrObject*>(s));
    }
    // Once the connection has failed, another Start on the same stream is turned down.
    EXPECT_EQ(s->Start(), ZR_ENOTREADY);
    EXPECT_EQ(s->Detach(&o, kHandler), 0);
    EXPECT_EQ(s->Release(), 0);
    // The last stream's Release joined the module's worker, so the module can be unloaded. Not
    // under UndefinedBehaviorSanitizer, whose type checks keep records of the module's classes
    // that it then reports as leaked.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(dlclose(module), 0);
#endif
}

}  // namespace
