// The reply of a device-id lookup: the XML that the id server sends back names the
// device's address and ports.
#pragma once

// Reads "RemoteIP", "MediaPort" and "HttpPort" from the reply (from its "<response" on,
// elements in any order, others skipped) and posts 1013 with what was found (an empty
// address and zero ports for what was not, also for a reply that is not XML) to the
// receiver. A port that is not a base-10 number up to 65535 reads as 0. Returns 1.
int GetHttpReqCallback(const void* text, int length, void* receiver);

// The request of a device-id lookup as the network library's lookup entry takes it.
struct QZKIdLookupRequest {
    const char* request;      // the HTTP request text, UTF-8
    int length;               // its length in bytes
    const char* server;       // the id server's address
    int port;                 // 80
    unsigned char passedOn[16];
    int passedOnValue;
    const char* endMarker;    // the reply is whole once this text arrived
    void* user;               // the receiver of the 1013 event
    int (*callback)(const void* text, int length, void* receiver);
};
