/* The device network library as a C caller uses it, with only the names its headers give:
   set-up, a binary-protocol login, a day and a month search, a download of what the
   search found, a live preview, release, against the simulated recorder (a Python program
   this program starts). Its callback fields held as void* are set as a strict C program
   must, with VQNET_SET_CALLBACK and the fields' named function types. Along the way it
   makes a newcomer's mistakes (calls before set-up, null arguments, a wrong password, a
   closed port, a double stop, release during a preview) and checks that each gives the
   result its header states.
   Usage: vqnet_c_program <folder of the simrec package> <scratch folder> */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VQNet.h"
#include "vq_frame.h"
#include "peer_process.h"

static int g_failures;

static void check(int ok, const char* what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    fflush(stdout);
    if (!ok)
        ++g_failures;
}

/* ---- what the callbacks saw, under one lock ---- */

typedef struct seen {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    unsigned codes[64];
    int code_count;
    int records;          /* day-search records */
    int search_end;       /* the null record after the reply */
    unsigned char first_record[56];
    int month_days;       /* month-search records */
    int first_day;        /* the day of the first of them */
    int frames;           /* preview frames with a valid frame header */
    int bad_frames;
    int download_codes[64];
    int download_count;
    int http_only_calls;  /* callbacks of HTTP-API logins and searches */
} seen;

static void seen_init(seen* s)
{
    memset(s, 0, sizeof *s);
    pthread_mutex_init(&s->mutex, NULL);
    pthread_cond_init(&s->cond, NULL);
}

static void on_message(unsigned code, void* data, void* user)
{
    (void)data;
    seen* s = user;
    printf("  message %u\n", code);
    fflush(stdout);
    pthread_mutex_lock(&s->mutex);
    if (s->code_count < 64)
        s->codes[s->code_count++] = code;
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

static void on_record(const void* record, unsigned size, void* user)
{
    seen* s = user;
    pthread_mutex_lock(&s->mutex);
    if (!record) {
        s->search_end = 1;
    } else if (size == sizeof(VQNetRecordMonthDay)) {
        if (s->month_days == 0)
            s->first_day = ((const VQNetRecordMonthDay*)record)->day;
        ++s->month_days;
    } else if (size == sizeof(VQNetRecordDayItem)) {
        if (s->records == 0)
            memcpy(s->first_record, record, sizeof s->first_record);
        ++s->records;
    }
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

/* The callbacks of HTTP-API devices: a binary-protocol device calls none of them. */
static void count_http_only(void* user)
{
    seen* s = user;
    pthread_mutex_lock(&s->mutex);
    ++s->http_only_calls;
    pthread_mutex_unlock(&s->mutex);
}

static void on_login_text(unsigned code, const char* device_info, const char* reply, void* user)
{
    (void)code;
    (void)device_info;
    (void)reply;
    count_http_only(user);
}

static void on_day_item(const void* item, void* user)
{
    (void)item;
    count_http_only(user);
}

static void on_month_day(const VQNetRecordMonthDay* day, void* user)
{
    (void)day;
    count_http_only(user);
}

static void on_month_list(const VQNetRecordMonthDay* days, uint32_t count, void* user)
{
    (void)days;
    (void)count;
    count_http_only(user);
}

static void on_refusal(const VQNetRecordSearchRefusal* refusal, void* user)
{
    (void)refusal;
    count_http_only(user);
}

static void on_frame(void* frame, unsigned length, void* user)
{
    seen* s = user;
    const VQFrameHead* head = frame;
    const int valid = frame && length >= VQ_FRAME_HEAD_SIZE && memcmp(head->Magic, "ZKF", 3) == 0 &&
                      VQ_FRAME_HEAD_SIZE + head->FrameSize <= length &&
                      (head->FrameType == VQ_FRAME_I || head->FrameType == VQ_FRAME_P ||
                       head->FrameType == VQ_FRAME_A);
    pthread_mutex_lock(&s->mutex);
    if (valid)
        ++s->frames;
    else
        ++s->bad_frames;
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

static void on_download(int code, int value, int file_index, void* user)
{
    (void)value;
    (void)file_index;
    seen* s = user;
    pthread_mutex_lock(&s->mutex);
    if (s->download_count < 64)
        s->download_codes[s->download_count++] = code;
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

/* What a wait looks for, read under the lock. */
typedef int (*seen_test)(const seen* s, int arg);

static int has_code(const seen* s, int code)
{
    for (int i = 0; i < s->code_count; ++i)
        if (s->codes[i] == (unsigned)code)
            return 1;
    return 0;
}

/* A refusal or a failure: anything that ends a login without success. */
static int has_login_end(const seen* s, int unused)
{
    (void)unused;
    for (int i = 0; i < s->code_count; ++i)
        if (s->codes[i] == VQNET_MSG_LOST || s->codes[i] == VQNET_MSG_FAILED ||
            (s->codes[i] > VQNET_MSG_LOGGED_IN && s->codes[i] <= VQNET_MSG_REFUSED_ACK3))
            return 1;
    return 0;
}

static int search_ended(const seen* s, int unused)
{
    (void)unused;
    return s->search_end;
}

static int frames_at_least(const seen* s, int count)
{
    return s->frames >= count;
}

static int has_download_code(const seen* s, int code)
{
    for (int i = 0; i < s->download_count; ++i)
        if (s->download_codes[i] == code)
            return 1;
    return 0;
}

/* Waits at most `seconds` for `test`; its result. */
static int wait_for(seen* s, seen_test test, int arg, int seconds)
{
    struct timespec end;
    clock_gettime(CLOCK_REALTIME, &end);
    end.tv_sec += seconds;
    pthread_mutex_lock(&s->mutex);
    int ok = test(s, arg);
    while (!ok) {
        if (pthread_cond_timedwait(&s->cond, &s->mutex, &end) == ETIMEDOUT) {
            ok = test(s, arg);
            break;
        }
        ok = test(s, arg);
    }
    pthread_mutex_unlock(&s->mutex);
    return ok;
}

/* ---- the recorder ---- */

static const char kUser[] = "viewer";
static const char kPassword[] = "Newcomer-Pass-1";

static int write_recorder_config(const char* path, const char* media)
{
    FILE* f = fopen(path, "w");
    if (!f)
        return -1;
    fprintf(f,
            "{\"accounts\": [{\"user\": \"%s\", \"password\": \"%s\", \"salt\": \"0A0B0C0D0E\"}],\n"
            " \"live\": {\"sources\": [{\"path\": \"%s\", \"codec\": \"h264\", \"width\": 320, \"height\": 240,"
            " \"rate\": 25}]},\n"
            " \"catalogue\": {\"recordings\": [{\"channel\": \"CH1\", \"start\": \"2024-01-02 03:04:05\","
            " \"record_type\": 1, \"record_id\": 7, \"disk_event_id\": 107,"
            " \"sources\": [{\"path\": \"%s\", \"codec\": \"h264\", \"width\": 320, \"height\": 240,"
            " \"rate\": 25}]}]}}\n",
            kUser, kPassword, media, media);
    return fclose(f) == 0 ? 0 : -1;
}

static VQNetConnectionParamV1 login_record(int port, const char* password, seen* s)
{
    VQNetConnectionParamV1 r;
    memset(&r, 0, sizeof r);
    r.address = "127.0.0.1";
    r.port = port;
    r.user = kUser;
    r.password = password;
    r.user_data = s;
    r.message_callback_ex = on_message;
    VQNET_SET_CALLBACK(r.login_text_callback, VQNetLoginTextCallback, on_login_text);
    r.login_type = VQNET_LOGIN_IP;
    r.protocol_choice = VQNET_PROTOCOL_BINARY;
    r.has_real_protocol = 1;
    return r;
}

static VQNetPreviewParamV1 preview_record(seen* s)
{
    VQNetPreviewParamV1 p;
    memset(&p, 0, sizeof p);
    p.channel = 0;
    p.stream_type = 0;
    p.data_callback = on_frame;
    p.user_data = s;
    return p;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <simrec package folder> <scratch folder>\n", argv[0]);
        return 2;
    }
    /* Whatever hangs, the program ends: a hang is a failure, never a stuck test. */
    alarm(240);
    const char* package_dir = argv[1];
    const char* scratch = argv[2];
    if (mkdir(scratch, 0700) != 0 && errno != EEXIST) {
        check(0, "the scratch folder is made");
        return 1;
    }
    char media[512], config[512], download_path[512];
    snprintf(media, sizeof media, "%s/live.h264", scratch);
    snprintf(config, sizeof config, "%s/recorder.json", scratch);
    snprintf(download_path, sizeof download_path, "%s/download.mp4", scratch);

    seen s;
    seen_init(&s);
    VQNetConnectionParamV1 early = login_record(1, kPassword, &s);

    /* Calls before set-up give their failure value at once. */
    check(VQNetConnectionStartV1(&early) == NULL, "a connection before VQNetInit is refused (null handle)");

    check(VQNetInit() == VQNET_INIT_OK, "VQNetInit starts the library");
    check(VQNetInit() == VQNET_INIT_OK, "a second VQNetInit while started does nothing and says so");

    /* Null arguments. */
    check(VQNetConnectionStartV1(NULL) == NULL, "a null connection record gives a null handle");
    VQNetConnectionParamV1 no_address = early;
    no_address.address = NULL;
    check(VQNetConnectionStartV1(&no_address) == NULL, "a record without address gives a null handle");
    VQNetConnectionStop(NULL);
    void* nothing = NULL;
    VQNetConnectionStop(&nothing);
    check(1, "stopping a null connection does nothing");
    VQNetPreviewParamV1 pp = preview_record(&s);
    check(VQNetStartPreviewV1(NULL, &pp) == NULL, "a preview without connection gives a null handle");

    /* The recorder and its media. */
    char size_arg[] = "testsrc2=size=320x240:rate=25";
    char* ffmpeg[] = {"/usr/bin/ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", size_arg, "-t", "2", "-c:v", "libx264",
                      "-g", "25", "-bf", "0", "-f", "h264", media, NULL};
    if (run_program(ffmpeg, 60) != 0 || write_recorder_config(config, media) != 0) {
        check(0, "the recorder's media and settings are made");
        return 1;
    }
    peer_process recorder;
    if (peer_start(&recorder, package_dir, "serve", config) != 0) {
        check(0, "the simulated recorder starts");
        return 1;
    }

    /* A closed port: the login ends with a loss or failure message, never a login. */
    {
        seen closed;
        seen_init(&closed);
        VQNetConnectionParamV1 r = login_record(closed_tcp_port(), kPassword, &closed);
        void* conn = VQNetConnectionStartV1(&r);
        check(conn != NULL, "a connection to a closed port still gives a handle");
        check(wait_for(&closed, has_login_end, 0, 20), "a closed port ends the login with a loss or failure message");
        check(!has_code(&closed, VQNET_MSG_LOGGED_IN), "a closed port never reports VQNET_MSG_LOGGED_IN");
        VQNetConnectionStop(&conn);
        check(conn == NULL, "VQNetConnectionStop clears the handle");
    }

    /* A wrong password: a refusal message, never a login. */
    {
        seen wrong;
        seen_init(&wrong);
        VQNetConnectionParamV1 r = login_record(recorder.port, "not-the-password", &wrong);
        void* conn = VQNetConnectionStartV1(&r);
        check(conn != NULL, "a login with a wrong password gives a handle");
        check(wait_for(&wrong, has_code, VQNET_MSG_WRONG_PASSWORD, 20),
              "a wrong password gives VQNET_MSG_WRONG_PASSWORD");
        check(!has_code(&wrong, VQNET_MSG_LOGGED_IN), "a wrong password never reports VQNET_MSG_LOGGED_IN");
        VQNetConnectionStop(&conn);
    }

    /* The login. */
    VQNetConnectionParamV1 r = login_record(recorder.port, kPassword, &s);
    void* conn = VQNetConnectionStartV1(&r);
    check(conn != NULL, "VQNetConnectionStartV1 gives a handle");
    check(wait_for(&s, has_code, VQNET_MSG_LOGGED_IN, 20), "the binary login reports VQNET_MSG_LOGGED_IN");

    /* The day search: 56-byte records one by one, then the null record. */
    {
        VQNetQueryRecordFileByDayParam d;
        memset(&d, 0, sizeof d);
        const DateTime begin = {2024, 1, 2, 0, 0, 0, 0};
        const DateTime end = {2024, 1, 2, 23, 59, 59, 0};
        d.channel = 0;
        d.record_type = 0xFFFFFFFFu; /* any type */
        d.search_type = VQNET_DAY_SEARCH_56_EACH;
        memcpy(d.start_time, &begin, sizeof begin);
        memcpy(d.end_time, &end, sizeof end);
        d.result_type = VQNET_RESULT_DAY_56_EACH;
        d.record_callback = on_record;
        VQNET_SET_CALLBACK(d.result_callback, VQNetDayItemCallback, on_day_item);
        VQNET_SET_CALLBACK(d.refusal_callback, VQNetSearchRefusalCallback, on_refusal);
        d.user_data = &s;
        check(VQNetAsyncQueryRecordFileByDayV1(NULL, &d) == NULL, "a search without connection gives a null handle");
        check(VQNetAsyncQueryRecordFileByDayV1(conn, NULL) == NULL, "a search without record gives a null handle");
        void* search = VQNetAsyncQueryRecordFileByDayV1(conn, &d);
        check(search != NULL, "the day search gives a handle");
        check(wait_for(&s, search_ended, 0, 20), "the day search ends with a null record");
        VQNetAsyncQueryRecordFileStopV1(conn, search);
        check(s.records == 1, "the day search finds the one recording");
    }

    /* The month search: one 12-byte record per day with a recording, then the null record.
       On this road only the record callback is called: a search without one has nowhere to
       deliver and is refused. */
    {
        VQNetQueryRecordFileByMonthParam m;
        memset(&m, 0, sizeof m);
        const uint16_t year = 2024;
        memcpy(m.date, &year, sizeof year);
        m.date[2] = 1;
        m.date[3] = 1;
        m.channel_mask[0] = 1u; /* the first channel */
        check(VQNetAsyncQueryRecordFileByMonthV1(conn, &m) == NULL,
              "a binary month search without a record callback gives a null handle");
        m.date[2] = 13;
        m.result_type = VQNET_RESULT_MONTH_12_EACH;
        m.record_callback = on_record;
        VQNET_SET_CALLBACK(m.day_callback, VQNetMonthDayCallback, on_month_day);
        VQNET_SET_CALLBACK(m.month_callback, VQNetMonthListCallback, on_month_list);
        VQNET_SET_CALLBACK(m.refusal_callback, VQNetSearchRefusalCallback, on_refusal);
        m.user_data = &s;
        check(VQNetAsyncQueryRecordFileByMonthV1(conn, &m) == NULL, "month 13 gives a null handle");
        m.date[2] = 1;
        pthread_mutex_lock(&s.mutex);
        s.search_end = 0;
        pthread_mutex_unlock(&s.mutex);
        void* search = VQNetAsyncQueryRecordFileByMonthV1(conn, &m);
        check(search != NULL, "the month search gives a handle");
        check(wait_for(&s, search_ended, 0, 20), "the month search ends with a null record");
        VQNetAsyncQueryRecordFileStopV1(conn, search);
        check(s.month_days == 1 && s.first_day == 2, "the month search finds the day of the recording");
        pthread_mutex_lock(&s.mutex);
        const int http_only_calls = s.http_only_calls;
        pthread_mutex_unlock(&s.mutex);
        check(http_only_calls == 0, "a binary login and its searches call none of the HTTP-API callbacks");
    }

    /* The download of the recording found, into an MP4 file. */
    if (s.records == 1) {
        char info[VQNET_RECORD_INFO_SIZE];
        memset(info, 0, sizeof info);
        snprintf(info, sizeof info, "%s", download_path);
        VQNetDownloadByFileParam p;
        memset(&p, 0, sizeof p);
        p.entry_kind = VQNET_DOWNLOAD_ENTRY_56; /* as the search gave them */
        p.entries = s.first_record;
        p.record_infos = info;
        p.count = 1;
        p.message_callback = on_download;
        p.user_data = &s;
        check(VQNetStartDownloadByFile(NULL, &p) == NULL, "a download without connection gives a null handle");
        void* download = VQNetStartDownloadByFile(conn, &p);
        check(download != NULL, "the download gives a handle");
        check(wait_for(&s, has_download_code, VQNET_DOWNLOAD_MSG_COMPLETE, 60),
              "the download ends with VQNET_DOWNLOAD_MSG_COMPLETE");
        check(!has_download_code(&s, VQNET_DOWNLOAD_MSG_FILE_ERROR), "the download has no file error");
        VQNetStopDownloadFile(&download);
        check(download == NULL, "VQNetStopDownloadFile clears the handle");
        VQNetStopDownloadFile(&download);
        check(1, "a second stop through the cleared handle does nothing");
        FILE* f = fopen(download_path, "rb");
        long size = 0;
        if (f) {
            fseek(f, 0, SEEK_END);
            size = ftell(f);
            fclose(f);
        }
        check(size > 0, "the downloaded file is written");
    }

    /* Live preview: frame records with their 40-byte header; stop, and stop again. */
    {
        VQNetPreviewParamV1 p = preview_record(&s);
        p.protocol = VQNET_PREVIEW_UDP;
        check(VQNetStartPreviewV1(conn, &p) == NULL, "a preview over UDP is refused (null handle)");
        p = preview_record(&s);
        void* preview = VQNetStartPreviewV1(conn, &p);
        check(preview != NULL, "the live preview gives a handle");
        check(wait_for(&s, frames_at_least, 5, 20), "the preview delivers frames with a valid frame header");
        check(wait_for(&s, has_code, VQNET_PREVIEW_FRAME_ARRIVE, 5),
              "the preview reports VQNET_PREVIEW_FRAME_ARRIVE to the connection's message callback");
        check(s.bad_frames == 0, "no preview frame has a bad header");
        VQNetStopPreview(conn, &preview);
        check(preview == NULL, "VQNetStopPreview clears the handle");
        VQNetStopPreview(conn, &preview);
        check(1, "a second stop through the cleared handle does nothing");
    }

    /* Release during a preview: the stops afterwards still end (no hang), the handles are
       freed, and entries called after the release refuse. */
    {
        pthread_mutex_lock(&s.mutex);
        s.frames = 0;
        pthread_mutex_unlock(&s.mutex);
        VQNetPreviewParamV1 p = preview_record(&s);
        void* preview = VQNetStartPreviewV1(conn, &p);
        check(preview != NULL, "a second preview gives a handle");
        check(wait_for(&s, frames_at_least, 1, 20), "the second preview delivers frames");
        check(VQNetRelease() == 0, "VQNetRelease during a preview returns 0");
        VQNetStopPreview(conn, &preview);
        check(preview == NULL, "the preview stops after the release");
        VQNetConnectionStop(&conn);
        check(conn == NULL, "the connection stops after the release");
        VQNetConnectionParamV1 late = login_record(recorder.port, kPassword, &s);
        check(VQNetConnectionStartV1(&late) == NULL, "a connection after VQNetRelease is refused (null handle)");
    }

    peer_stop(&recorder);
    printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
