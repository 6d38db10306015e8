#pragma once
// Fault switches of one simulated master. A test or the scenario sets them; every server thread
// takes a copy at the start of each exchange, so a change applies from the next exchange on.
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
    bool garbageBeforeMagic = false;  // put garbageBytes of noise in front of the magic "KAPI"
    // Ends in "K" on purpose: a false start of the magic.
    std::string garbageBytes{"\x01zz\x7f\x00K", 6};
    // Noise bytes (0xEE) put the magic across a 6-byte boundary of the stream ("KA" at offsets 4
    // and 5, "PI" at 6 and 7, after any garbage), sent as two TCP segments split inside it.
    bool splitMagic = false;
    bool truncatedFrame = false;    // a valid envelope around a reply frame cut to 4 bytes
    bool shortLength = false;       // envelope length field 6 (below the minimum of 8)
    bool overLength = false;        // length field 64 bytes larger than the block that follows
    bool nakBroadcastScan = false;  // answer a broadcast scan with one NAK frame (0x15 0x90)
    bool garbageReply = false;      // answer with noise bytes only, no message at all
    bool noScanReply = false;       // give no answer at all to broadcast scans
    // Send the whole reply, then close the connection, as a master that drops a connection
    // between requests.
    bool closeAfterReply = false;
    // Nominal seconds (hlapi clock) before each answer; applies to every exchange, outside the
    // fault window below.
    double latency = 0.0;
    // When a firmware block (10100, addressed 0x10 or broadcast 0xA0) with this index arrives,
    // it is not stored and the connection is reset. -1: off. Outside the fault window too.
    int closeAtFirmwareBlock = -1;
    // From the firmware block with this index on, the units neither store firmware blocks nor
    // answer them, as units whose databus reception died in the middle of a transfer. -1: off.
    // Outside the fault window too.
    int silentFromFirmwareBlock = -1;
    // Every firmware block is refused and not stored: an addressed one is answered with a NAK
    // (a broadcast one is never answered). Outside the fault window too.
    bool nakFirmwareBlocks = false;
    // From its n-th restart on (counted from 1 over the unit's life), a unit never comes back and
    // answers nothing any more. 0: off. Outside the fault window too.
    unsigned neverBackFromRestart = 0;
    // Every unit refuses (NAK) reads (0x01, 0x02) of more than this many bytes, as a unit with a
    // smaller reply buffer does. 0: off (the units' own limit of 4096 bytes holds). Outside the
    // fault window too.
    unsigned maxReadLength = 0;
    // The switches above (not the latency) start after `skip` exchanges and then apply to
    // `remaining` exchanges (-1: every one). Both count requests received.
    int skip = 0;
    int remaining = -1;
};

// Misbehaviour of the WEBAPI side. All of it, latency included, applies inside the window set by
// pathContains, skip and remaining.
struct WebapiFaults {
    int status = 0;              // non-zero: every request but "/userid" gets this status, no body
    bool includeUserid = false;  // apply status also to the "/userid" handshake
    double latency = 0.0;        // nominal seconds before the reply
    std::string contentType;     // non-empty: replaces the reply's content type (e.g. "text/html")
    std::string pathContains;    // non-empty: only requests whose path contains this text count
    int skip = 0;                // as IpapiFaults, counted per (matching) HTTP request
    int remaining = -1;
};

struct Faults {
    IpapiFaults ipapi;
    WebapiFaults webapi;
};

}  // namespace kvst::sim
