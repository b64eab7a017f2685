// The Transport header of SETUP and of its reply (RFC 2326 section 12.39): read and written
// from values, nothing opened. The track opens, connects and joins its sockets itself
// (CRTPSocket::BuildTransport, CRTPSocket::ParseTransport); the two session steps below join
// the text and the track.
#ifndef RTSP_TRANSPORT_H
#define RTSP_TRANSPORT_H

#include <cstddef>

#include "rtp/rtptransport.h"
#include "support/zrstring.h"

class CRTPSocket;

// Reads a Transport value of size bytes.
CRTPTransportValue ParseTransportValue(const char* text, size_t size);
// Appends the "Transport: ...\r\n" line that asks for value (nothing for profile 0).
void AppendTransportLine(CZrString& out, const CRTPTransportValue& value);

// The SETUP of a track in mode: its sockets opened and, with request, its Transport line
// appended. CRTPSocket::BuildTransport's result.
int32_t AskTrackTransport(CRTPSocket& track, int32_t mode, CZrString* request);
// The SETUP reply's Transport text (null: none) read and handed to the track, which connects or
// joins; a transport over which no data can arrive is named. CRTPSocket::ParseTransport's result.
int32_t ApplyTrackTransport(CRTPSocket& track, const char* text);

#endif
