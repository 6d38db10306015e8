#pragma once
// Fault switches of one simulated master. A test or the scenario sets them; every server thread
// reads a copy at the start of each exchange, so a change applies from the next exchange on.
#include <string>

namespace kvst::sim {

// Misbehaviour of the IPAPI side. Several switches may be on at once; where two contradict, the
// first in this list wins (no reply beats everything, then closing, then the byte-level faults).
struct IpapiFaults {
    bool noReply = false;              // read each request, answer nothing, keep the connection open
    bool closeMidMessage = false;      // send the first half of the reply message, then close
    bool nakEverything = false;        // answer every addressed request with a NAK frame
    bool noReplyToSetAddress = false;  // change the address on 0x20 but send no answer
    bool wrongKey = false;             // encipher replies under wrongKeyValue instead of the key
    std::string wrongKeyValue = "9999999999999999";
    bool garbageBeforeMagic = false;               // put garbageBytes of noise in front of the magic "KAPI"
    std::string garbageBytes = "\x01zz\x7f\x00K";  // ends in "K" on purpose: a false start
    bool splitMagic = false;                       // send "KA", pause, then "PI" and the rest (two segments)
    bool truncatedFrame = false;                   // a valid envelope around a reply frame cut to 4 bytes
    bool shortLength = false;                      // envelope length field 6 (below the minimum of 8)
    bool overLength = false;                       // length field 64 bytes larger than the block that follows
    bool nakBroadcastScan = false;                 // answer a broadcast scan with one NAK frame (0x15 0x90)
    bool garbageReply = false;                     // answer with noise bytes only, no message at all
    double latency = 0.0;                          // nominal seconds (hlapi clock) before each answer
    // Number of exchanges the faults above (not the latency) apply to; -1 means every exchange.
    // Counts down once per request received while it is positive; at 0 the faults stop.
    int remaining = -1;
};

// Misbehaviour of the WEBAPI side.
struct WebapiFaults {
    int status = 0;              // non-zero: every request but "/userid" gets this HTTP status
    bool includeUserid = false;  // apply status also to the "/userid" handshake
    double latency = 0.0;        // nominal seconds before each reply
    std::string contentType;     // non-empty: replaces the reply's content type (e.g. "text/html")
    int remaining = -1;          // as IpapiFaults::remaining, counted per HTTP request
};

struct Faults {
    IpapiFaults ipapi;
    WebapiFaults webapi;
};

}  // namespace kvst::sim
