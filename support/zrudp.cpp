// Batch reads of UDP datagrams (recvmmsg) and the size of a socket's receive buffer.
#include "support/zrudp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/zrprintf.h"

const uint32_t CZrUdpBatch::kMaxBatch;
const uint32_t CZrUdpBatch::kSlot;
const uint32_t CZrUdpBatch::kOverflow;
const uint32_t CZrUdpBatch::kStorage;
const int CZrUdpBatch::kKernelRecvBuffer;

void CZrUdpBatch::SizeRecvBuffer(int handle) {
    static std::atomic<bool> reported{false};
    int size = kKernelRecvBuffer;
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    int granted = 0;
    socklen_t n = sizeof(granted);
    if (getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &granted, &n) != 0) return;
    // Linux reports twice the size asked for (its bookkeeping included), capped by rmem_max.
    if (granted / 2 < kKernelRecvBuffer && !reported.exchange(true))
        ZrPrintf("UDP receive buffer: %d bytes asked, %d granted (net.core.rmem_max caps it); a "
                 "key-frame burst may overflow it.\n",
                 kKernelRecvBuffer, granted / 2);
}

//  storage: | slot 0 | slot 1 | ... | slot 31 | overflow 0 | overflow 1 | ... | overflow 31 |
//  Datagram i is read into slot i and, past kSlot bytes, into overflow i after its first kSlot
//  bytes; such a datagram is then made whole in overflow i.
int32_t CZrUdpBatch::Receive(int handle, uint8_t* storage) {
    mmsghdr messages[kMaxBatch];
    iovec parts[kMaxBatch][2];
    sockaddr_in from[kMaxBatch];
    uint8_t scrap[1];
    std::memset(messages, 0, sizeof(messages));
    uint8_t* overflow = storage != nullptr ? storage + kMaxBatch * kSlot : nullptr;
    for (uint32_t i = 0; i < kMaxBatch; ++i) {
        msghdr& m = messages[i].msg_hdr;
        m.msg_name = &from[i];
        m.msg_namelen = sizeof(from[i]);
        m.msg_iov = parts[i];
        if (storage == nullptr) {
            parts[i][0] = {scrap, sizeof(scrap)};
            m.msg_iovlen = 1;
        } else {
            parts[i][0] = {storage + i * kSlot, kSlot};
            parts[i][1] = {overflow + i * kOverflow + kSlot, kOverflow - kSlot};
            m.msg_iovlen = 2;
        }
    }
    int n = recvmmsg(handle, messages, kMaxBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        source[i] = from[i].sin_family == AF_INET ? from[i].sin_addr.s_addr : 0;
        length[i] = storage != nullptr ? messages[i].msg_len : 0;
        data[i] = storage != nullptr ? storage + i * kSlot : nullptr;
        if (length[i] > kSlot) {
            uint8_t* whole = overflow + i * kOverflow;
            std::memcpy(whole, storage + i * kSlot, kSlot);
            data[i] = whole;
        }
    }
    return n;
}
