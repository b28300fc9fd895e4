// Records of the device operations: filled by the caller, read field by field by the
// adapter and turned into the network library's own records. Fields marked "passed on"
// mean whatever the network library makes of them; the adapter only copies them.
#pragma once

#include <cstdint>

#include "VQNetDevice.h"

class QObject;

// Login to a recorder.
struct QZKNetConnectionParam {
    char* address;       // IP address or device id
    int port;
    char* userName;
    char* password;
    unsigned char reconnect; // first option byte (the connection record's byte 56)
    unsigned char option;    // second option byte (its byte 72)
    void* user;              // goes back in the connection's events (1000, 1006, 1015, 1016)
    QObject* receiver;
};

// The same, and the login type with its second text: the device id for the id-based
// types, handed to the network library as its id-server text.
struct QZKNetConnectionParamEx {
    char* address;
    int port;
    char* userName;
    char* password;
    unsigned char reconnect;
    unsigned char option;
    void* user;
    QObject* receiver;
    int loginType;
    char* deviceId;
};

// A live preview.
struct QZKNetPreviewParam {
    uint64_t stream;         // passed on: the first 8 bytes of the network preview record
                             // (channel, stream type, content, time position)
    int protocol;            // passed on
    unsigned char reconnect; // passed on
    void* user;              // goes back in the preview's status events (1002)
    QObject* receiver;
    int buffering;           // 0 to 8: the play library's cushion (see StartPreview)
};

// A device record play: selection and time span, passed on.
struct QZKNetRecordPlayParam {
    int channel;
    int recordType;
    DateTime begin;
    DateTime end;
    void* user;
    QObject* receiver;
};

// Downloads (no effect in this system: the network library starts none).
struct QZKNetDownloadRecordParam {
    int value;               // passed on
    void* first;             // passed on
    void* second;            // passed on
    void* user;
    QObject* receiver;
};

struct QZKNetDownloadRecordParamEx {
    int value;               // passed on
    void* first;             // passed on
    void* second;            // passed on
    int extra;               // passed on
    unsigned char flag;      // passed on
    void* user;
    QObject* receiver;
};

// A remote test; its result arrives once as 1010 to the armed window.
struct QZKNetRemoteTestParam {
    unsigned short type;
    void* data;              // passed on
    int length;              // passed on
    int extra;               // passed on
    void* user;
    QObject* receiver;
};

// A firmware upgrade; its messages arrive as 1007.
struct QZKNetRemoteUpgradeParam {
    const char* source;      // passed on: the firmware file
    int kind;                // passed on
    void* user;
    QObject* receiver;
};

// A record search; results arrive as 1003 (record detail) and 1004 (day outline).
constexpr int kZKRecordSearchBlockSize = 152;
struct QZKNetQueryRecordParam {
    int type;                                       // passed on
    unsigned char search[kZKRecordSearchBlockSize]; // passed on
    void* user;
    QObject* receiver;
};

// A log query; the log arrives as 1017 whose user is the receiver itself.
struct QZKNetQueryLogParam {
    const void* query;       // passed on
    void* unused;
    QObject* receiver;
};

// The device-id lookup at an id server; its answer arrives as 1013.
struct QZKIDConnectionParam {
    const char* deviceId;
    const char* serverAddress;
    unsigned char passedOn[16]; // passed on
    int passedOnValue;          // passed on
    void* unused;
    QObject* receiver;
};

// The login reply of the recorder, as the network library hands it out.
constexpr int kZKLoginReplySize = 1232;
struct LoginRsp {
    unsigned char data[kZKLoginReplySize];
};

// The network library's repositioning request of a record play, passed through.
struct ReposRecordDataReq;
