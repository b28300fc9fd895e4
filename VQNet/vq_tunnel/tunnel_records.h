// The records of the tunnel adapter: the caller's requests (v0 and V1), the result and
// event records handed to the caller's callbacks, and the online check's two records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vqnet {

// Result and event callbacks: (local port, record). The record is valid during the call.
using VQP2PTunnelCallback = void (*)(unsigned port, const void* record);

// Protocol bits of a request (the peer-to-peer library's set).
enum : std::uint32_t {
    kTunnelProtoAuto = 1,
    kTunnelProtoHttp = 2,
    kTunnelProtoHttpOnly = 4,
    kTunnelProtoHttps = 8,
    kTunnelProtoHttpsOnly = 16,
    kTunnelProtoTelnet = 32,
    kTunnelProtoMedia = 64,
    kTunnelProtoSsh = 128,
    kTunnelProto65000 = 256,
};

struct VQP2PTunnelParam {
    char id[64];                   // device id, NUL-terminated within the 64 bytes
    std::uint16_t device_port;     // remote port of protocol "65000"
    std::uint8_t unused;
    std::uint8_t alone_p2p;        // non-zero: log lines carry " alone_p2p"
    std::uint8_t reserved1[4];
    std::uint64_t user_data;
    VQP2PTunnelCallback result_callback;
    std::uint32_t protocols;
    std::uint8_t reserved2[4];
};

struct VQP2PTunnelParamV1 {
    char id[64];
    std::uint16_t device_port;
    std::uint8_t unused;
    std::uint8_t alone_p2p;
    std::uint8_t reserved1[4];
    std::uint64_t user_data;
    VQP2PTunnelCallback result_callback;
    VQP2PTunnelCallback event_callback;  // may be null
    std::uint32_t protocols;
    std::uint8_t reserved2[4];
    std::weak_ptr<void> owner;           // handed back in every event; may be empty
};

struct VQP2PTunnelResult {
    std::uint64_t user_data;
    std::uint8_t proxy;            // 0 punched, 1 relay, 2 LAN
    std::uint8_t reserved1[7];
    std::int64_t conn_id;
    std::uint8_t reserved2[8];
    std::uint32_t support;         // device protocol bits
    std::uint32_t find;            // matched protocol bits
    std::uint32_t app;             // application protocol bits
    char regions[256];             // not NUL-terminated when full
    char current_region[32];       // the same
    std::uint8_t reserved3[260];
};

struct VQP2PTunnelEvent {
    std::uint8_t reserved0[8];
    std::uint8_t is_relay;         // 1 relay path, 0 punched path
    std::uint8_t reserved1[39];
    std::weak_ptr<void> owner;     // the request's weak reference
    std::uint16_t app_port;        // source port of the application's local connection
    std::uint8_t reserved2[6];
    const char* regions;           // valid during the call, or null
    const char* current_region;    // the same
    std::uint8_t reserved3[240];
};

struct VQP2POnlineParam {
    char id[64];
    std::int32_t timeout;
};

struct VQP2POnlineInfo {
    std::int32_t status;           // 0 online, -15 offline, -1 unknown
};

static_assert(sizeof(std::weak_ptr<void>) == 16, "a weak reference is a pointer and a control block");
static_assert(offsetof(VQP2PTunnelParam, device_port) == 64 && offsetof(VQP2PTunnelParam, alone_p2p) == 67 &&
              offsetof(VQP2PTunnelParam, user_data) == 72 && offsetof(VQP2PTunnelParam, result_callback) == 80 &&
              offsetof(VQP2PTunnelParam, protocols) == 88, "v0 request layout");
static_assert(offsetof(VQP2PTunnelParamV1, event_callback) == 88 && offsetof(VQP2PTunnelParamV1, protocols) == 96 &&
              offsetof(VQP2PTunnelParamV1, owner) == 104 && sizeof(VQP2PTunnelParamV1) == 120, "V1 request layout");
static_assert(offsetof(VQP2PTunnelResult, proxy) == 8 && offsetof(VQP2PTunnelResult, conn_id) == 16 &&
              offsetof(VQP2PTunnelResult, support) == 32 && offsetof(VQP2PTunnelResult, find) == 36 &&
              offsetof(VQP2PTunnelResult, app) == 40 && offsetof(VQP2PTunnelResult, regions) == 44 &&
              offsetof(VQP2PTunnelResult, current_region) == 300 && sizeof(VQP2PTunnelResult) == 592,
              "result record layout");
static_assert(offsetof(VQP2PTunnelEvent, is_relay) == 8 && offsetof(VQP2PTunnelEvent, owner) == 48 &&
              offsetof(VQP2PTunnelEvent, app_port) == 64 && offsetof(VQP2PTunnelEvent, regions) == 72 &&
              offsetof(VQP2PTunnelEvent, current_region) == 80 && sizeof(VQP2PTunnelEvent) == 328,
              "event record layout");
static_assert(offsetof(VQP2POnlineParam, timeout) == 64, "online record layout");

} // namespace vqnet
