/* Record search by month and by day on a device connection. Where the results go
   depends on the device's protocol:
   - HTTP-API device: a thread of its own asks the device once and hands fixed-size result
     records to the per-day or month list callback (month) or to the result callback in
     the form its search type selects (day); a refusal for lack of rights goes to the
     refusal callback.
   - Binary-protocol device: the search is the asynchronous record query, and the result
     callback, the per-day and the month list callbacks are not called. The device's
     records go to the record callback (`record_callback`) in the form the record's
     `result_type` (VQNET_RESULT_*, VQNetDevice.h) selects: day search 1 gives 56-byte
     records and 4 gives 76-byte records, one call each (size: 56 or 76), then one call
     with null and 0 after each reply; 5 and 7 give the reply's records as they came and
     10 an array of 84-byte records, each in one call whose size argument is the record
     count. Month search 2 gives 12-byte records one by one, then null; 6 the list with
     its count. Other result types give nothing. The record callback runs on the io
     thread; the HTTP-API search thread calls its callbacks on itself. The reply callback is not called for the search's replies. A refusal for
     lack of rights goes to the refusal callback (a refusal record, the user data), then
     the record callback gets its null.
   Result records and the texts they point to are valid during the callback only. */
#ifndef VQNET_SEARCH_H
#define VQNET_SEARCH_H

#include <stdint.h>

#include "vq_net_export.h"
#include "VQNetDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A day of the month search (12 bytes). */
typedef struct VQNetRecordMonthDay {
    uint32_t size;                  /* 0: 12 */
    uint16_t year;                  /* 4 */
    uint8_t month;                  /* 6 */
    uint8_t day;                    /* 7: day of the month, from 1 */
    uint8_t reserved8[3];
    uint8_t record_type;            /* 11 */
} VQNetRecordMonthDay;

/* The device refused the search (256 bytes): byte 0 is 1 (no permission). */
typedef struct VQNetRecordSearchRefusal {
    uint8_t no_permission;
    uint8_t reserved[255];
} VQNetRecordSearchRefusal;

/* Day search results of search types 1 and 3 (56 bytes). */
typedef struct VQNetRecordDayItem {
    uint32_t size;                  /* 0: 56 */
    DateTime start_time;            /* 4 */
    DateTime end_time;              /* 12 */
    uint32_t record_type;           /* 20 */
    uint32_t file_size;             /* 24: as the device reports it */
    int32_t record_type_ex[4];      /* 28 */
    char new_record_type[8];        /* 44: not terminated when 8 bytes long */
    uint8_t lock;                   /* 52 */
    uint8_t reserved53[3];
} VQNetRecordDayItem;

/* Search types 2 and 4 (76 bytes) and 5 (84 bytes, with the record-type array text). */
typedef struct VQNetRecordDayItemEx {
    uint32_t size;                  /* 0: 76 */
    DateTime start_time;            /* 4 */
    DateTime end_time;              /* 12 */
    uint32_t record_type;           /* 20 */
    uint32_t file_size;             /* 24 */
    uint32_t record_id;             /* 28 */
    uint32_t disk_event_id;         /* 32 */
    uint8_t reserved36[2];
    uint8_t dst_flag;               /* 38: search type 4 only */
    uint8_t reserved39[9];
    int32_t record_type_ex[4];      /* 48 */
    char new_record_type[8];        /* 64 */
    uint8_t lock;                   /* 72 */
    uint8_t reserved73[3];
} VQNetRecordDayItemEx;

/* The text pointer sits at 76, on a 4-byte boundary. */
#pragma pack(push, 4)
typedef struct VQNetRecordDayItemV2 {
    VQNetRecordDayItemEx item;      /* 0: size 84 */
    const char* record_type_arr;    /* 76: compact JSON text or null */
} VQNetRecordDayItemV2;
#pragma pack(pop)

/* HTTP-API month search, per day: once for each day with recordings, then once with
   null, which ends the search (alone when none has any or the search failed). */
typedef void (*VQNetMonthDayCallback)(const VQNetRecordMonthDay* day, void* user);
/* HTTP-API month search as one list, when no per-day callback is set: once, with the days
   and their count; null and 0 when no day has recordings or the search failed. */
typedef void (*VQNetMonthListCallback)(const VQNetRecordMonthDay* days, uint32_t count, void* user);
typedef void (*VQNetSearchRefusalCallback)(const VQNetRecordSearchRefusal* refusal, void* user);
/* Search types 1 and 2: once per recording, then once with null. */
typedef void (*VQNetDayItemCallback)(const void* item, void* user);
/* Search types 3, 4 and 5: once, with the whole list (null and 0 on failure). */
typedef void (*VQNetDayListCallback)(const void* items, uint32_t count, void* user);

/* A search handle, null when the handle or record is null, a month or day of `date` is
   out of range (the month search reads its month from `date`, not `month_value`), or
   (binary protocol) the query could not be sent: not logged in, no `record_callback` (nor
   `reply_callback`) to deliver to, or a day search's `search_type` outside
   VQNET_DAY_SEARCH_56_EACH to VQNET_DAY_SEARCH_84_LIST. The record's texts must stay valid
   until the results have come or the search is stopped. Returns at once, but the results
   may come before it has returned (a binary-protocol device's reply is handled on the io
   thread as soon as it arrives): a callback cannot count on the caller holding the
   handle yet. */
VQNET_API void* VQNetAsyncQueryRecordFileByMonthV1(void* connection, const VQNetQueryRecordFileByMonthParam* param);
VQNET_API void* VQNetAsyncQueryRecordFileByDayV1(void* connection, const VQNetQueryRecordFileByDayParam* param);
/* Ends the search and frees the handle; no callback follows once it has returned. Called
   once for every handle, also after the results have come. Refused on the library's
   own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (VQNetDevice.h, "stops and the library's threads"). */
VQNET_API void VQNetAsyncQueryRecordFileStopV1(void* connection, void* search);

#ifdef __cplusplus
}
#define VQNET_SEARCH_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VQNET_SEARCH_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VQNET_SEARCH_ASSERT(sizeof(VQNetRecordMonthDay) == 12, "month day is 12 bytes");
VQNET_SEARCH_ASSERT(sizeof(VQNetRecordSearchRefusal) == 256, "refusal is 256 bytes");
VQNET_SEARCH_ASSERT(sizeof(VQNetRecordDayItem) == 56, "day item is 56 bytes");
VQNET_SEARCH_ASSERT(sizeof(VQNetRecordDayItemEx) == 76, "extended day item is 76 bytes");
VQNET_SEARCH_ASSERT(offsetof(VQNetRecordDayItemEx, record_type_ex) == 48, "extended types at 48");
VQNET_SEARCH_ASSERT(offsetof(VQNetRecordDayItemV2, record_type_arr) == 76, "text pointer at 76");
VQNET_SEARCH_ASSERT(sizeof(VQNetRecordDayItemV2) == 84, "day item V2 is 84 bytes");

#endif
