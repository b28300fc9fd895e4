// The values the public headers name are the numbers the library itself uses: checked at
// compile time against the library's own constants, and at run time through the functions
// that read the connection record's choices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VQNet.h"
#include "VQNetStream.h"
#include "vq_common/dev_login_param.h"
#include "vq_download/DevDownloadRecord.h"
#include "vq_preview/DevPreview.h"
#include "vq_record_play/DevRecordPlay.h"
#include "vq_conn/conn_media_owner.h"
#include "vq_job/dev_job_common.h"
#include "vq_conn/login_callbacks.h"
#include "vq_alarm/alarm_poll_answer.h"
#include "vq_picture/dev_picture_jobs.h"
#include "vq_picture/dev_thumbnail_jobs.h"
#include "vq_upgrade/DevRemoteUpgrade.h"
#include "vq_http/CHttpClient.h"
#include "vq_stream/session_text.h"
#include "vq_conn/media_request.h"
#include "vq_common/vq_net_log.h"
#include "vq_lan/lan_datagrams.h"
#include "vq_lan/lan_pool_search.h"
#include "vq_lan/vq_boardcast_client.h"
#include "vq_stream/stream_client.h"

namespace {

namespace header_names_msg = vqnet::login_msg;
using HeaderNamesDownload = vqnet::DevDownloadRecordImpl;

// These asserts tie each public number to the library's own constant while the code is compiled,
// so a changed value on either side stops the build before any test can run. Both sides must be
// constant expressions. The third argument is only a label in the compiler's message, and several
// asserts share one, so the failed expression shows which pair differs.
static_assert(VQNET_MSG_CONNECTING == vqnet::MEDIA_STATUS_CONNECTING, "connecting");
static_assert(VQNET_MSG_CONNECTED == vqnet::MEDIA_STATUS_CONNECTED, "connected");
// This name is held against two internal sets, the login messages and the media status values.
// Together the two asserts also force lost and MEDIA_STATUS_CONNECT_FAILED to be equal, so neither
// set can be renumbered alone. The same double check covers failed, logged in and media refused.
static_assert(VQNET_MSG_LOST == header_names_msg::lost, "lost");
static_assert(VQNET_MSG_LOST == vqnet::MEDIA_STATUS_CONNECT_FAILED, "lost");
static_assert(VQNET_MSG_FAILED == header_names_msg::failed, "failed");
static_assert(VQNET_MSG_FAILED == vqnet::MEDIA_STATUS_FAILED, "failed");
static_assert(VQNET_MSG_SENDING_CREDENTIALS == vqnet::MEDIA_STATUS_SENDING_CREDENTIALS, "credentials");
static_assert(VQNET_MSG_LOGGED_IN == header_names_msg::media_login, "logged in");
static_assert(VQNET_MSG_LOGGED_IN == vqnet::MEDIA_STATUS_LOGGED_IN, "logged in");
// Public and internal names need not use the same words: here a name about a password is tied to
// auth_refused. Only the number counts, so a rename on one side is harmless while a renumbering is
// not.
static_assert(VQNET_MSG_WRONG_PASSWORD == header_names_msg::auth_refused, "authentication refused");
static_assert(VQNET_MSG_OTHER_FAILURE == header_names_msg::http_failed, "other failure");
// The path numbers exist only in the login message set, so one assert for each is enough; no media
// status constant has to follow them.
static_assert(VQNET_MSG_PATH_P2P == header_names_msg::path_p2p, "path messages");
static_assert(VQNET_MSG_PATH_RELAY == header_names_msg::path_relay, "path messages");
static_assert(VQNET_MSG_PATH_LAN == header_names_msg::path_lan, "path messages");
static_assert(VQNET_MSG_PATH_UNKNOWN == header_names_msg::path_unknown, "path messages");
static_assert(VQNET_MSG_HTTP_LOGIN == header_names_msg::http_login, "login text");
static_assert(VQNET_MSG_HTTPS_LOGIN == header_names_msg::https_login, "login text");
static_assert(VQNET_MSG_LOGIN_BLOCKED == header_names_msg::login_blocked, "HTTP-API login messages");
static_assert(VQNET_MSG_NOT_ACTIVATED == header_names_msg::not_activated, "HTTP-API login messages");
static_assert(VQNET_MSG_ILLEGAL_PARAM == header_names_msg::illegal_param, "HTTP-API login messages");
static_assert(VQNET_MSG_DIRECT_ADDRESS == header_names_msg::direct_address, "HTTP-API login messages");
static_assert(VQNET_MSG_API_VERSION == header_names_msg::api_version, "HTTP-API login messages");
static_assert(VQNET_MSG_HAVE_LOGIN == header_names_msg::have_login, "HTTP-API login messages");
static_assert(VQNET_MSG_NOT_FOUND == header_names_msg::not_found, "HTTP-API login messages");
static_assert(VQNET_MSG_BLACK_IP == header_names_msg::black_ip, "HTTP-API login messages");
static_assert(VQNET_MSG_DEVICE_REBOOT == header_names_msg::device_reboot, "HTTP-API login messages");
static_assert(VQNET_MSG_DOUBLE_CHECK == header_names_msg::double_check, "HTTP-API login messages");
static_assert(VQNET_MSG_MEDIA_REFUSED == header_names_msg::media_refused, "media refused");
static_assert(VQNET_MSG_MEDIA_REFUSED == vqnet::MEDIA_STATUS_REFUSED_BY_RECORD, "media refused");
// The raw-data codes have their own public prefix but come from the same internal namespace as the
// login messages. Nothing here checks that the two groups differ from each other, only that each
// name keeps its number.
static_assert(VQNET_RAW_EVENT_CHECK == header_names_msg::event_check, "raw-data codes");
static_assert(VQNET_RAW_SWITCH_EVENT_CHECK == header_names_msg::switch_event_check, "raw-data codes");
static_assert(VQNET_RAW_LOGIN_RANGE == header_names_msg::login_range, "raw-data codes");
// The same constant is used again in LoginTypesNameWhatTheAddressIs, which checks at run time how
// the library treats this login type.
static_assert(VQNET_LOGIN_OWN_P2P == vqnet::kOwnP2pLoginType, "own peer-to-peer login type");

// The download constants are members of DevDownloadRecordImpl and not of the namespace, hence the
// alias above. They have to stay publicly accessible and constant, or these asserts no longer
// compile.
static_assert(VQNET_DOWNLOAD_MSG_COMPLETE == HeaderNamesDownload::kComplete, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_ENTRY_COMPLETE == HeaderNamesDownload::kEntryComplete, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_FILE_ERROR == HeaderNamesDownload::kFileError, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_PROGRESS == HeaderNamesDownload::kProgress, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_DEVICE_PLAYBACK == HeaderNamesDownload::kDevicePlayback, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_DISK_FORMAT == HeaderNamesDownload::kDiskFormat, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_NO_BANDWIDTH == HeaderNamesDownload::kNoBandwidth, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_NO_AUTH == HeaderNamesDownload::kNoAuth, "download messages");
static_assert(VQNET_DOWNLOAD_MSG_DISK_CHANGING == HeaderNamesDownload::kDiskChanging, "download messages");

// Preview codes are compared with the kPreview constants only. Playback has codes with similar
// names below, and nothing here demands that, for example, the two "open success" values be equal,
// so the public prefixes must not be exchanged for one another.
static_assert(VQNET_PREVIEW_WAIT_LOGIN == vqnet::kPreviewWaitLogin, "preview status codes");
static_assert(VQNET_PREVIEW_OPEN_STREAM == vqnet::kPreviewOpenStream, "preview status codes");
static_assert(VQNET_PREVIEW_OPEN_SUCCESS == vqnet::kPreviewOpenSuccess, "preview status codes");
static_assert(VQNET_PREVIEW_OPEN_FAIL == vqnet::kPreviewOpenFail, "preview status codes");
static_assert(VQNET_PREVIEW_STREAM_CLOSED == vqnet::kPreviewStreamClosed, "preview status codes");
static_assert(VQNET_PREVIEW_MAX_PREVIEWS == vqnet::kPreviewMaxPreviews, "preview status codes");
static_assert(VQNET_PREVIEW_FRAME_ARRIVE == vqnet::kPreviewFrameArrive, "preview status codes");
static_assert(VQNET_PREVIEW_DEVICE_PLAYBACK == vqnet::kPreviewDevicePlayback, "preview status codes");
static_assert(VQNET_PREVIEW_NO_BANDWIDTH == vqnet::kPreviewNoBandwidth, "preview status codes");
static_assert(VQNET_PREVIEW_NO_AUTH == vqnet::kPreviewNoAuth, "preview status codes");
static_assert(VQNET_PREVIEW_ACTIVATE_FAILED == vqnet::kPreviewActivateFailed, "preview status codes");
static_assert(VQNET_PREVIEW_LARGE_PICTURE == vqnet::kPreviewLargePicture, "preview status codes");

// The playback list has entries with no preview counterpart here, such as the end of the recording
// and a changing disk. A new code in the library is not noticed by these asserts: it needs a
// public name and a line of its own.
static_assert(VQNET_PLAY_CLOSED == vqnet::kPlayClosed, "playback status codes");
static_assert(VQNET_PLAY_NO_DATA == vqnet::kPlayNoData, "playback status codes");
static_assert(VQNET_PLAY_WAIT_LOGIN == vqnet::kPlayWaitLogin, "playback status codes");
static_assert(VQNET_PLAY_OPEN_STREAM == vqnet::kPlayOpenStream, "playback status codes");
static_assert(VQNET_PLAY_OPEN_SUCCESS == vqnet::kPlayOpenSuccess, "playback status codes");
static_assert(VQNET_PLAY_OPEN_FAIL == vqnet::kPlayOpenFail, "playback status codes");
static_assert(VQNET_PLAY_DEVICE_PLAYBACK == vqnet::kPlayDevicePlayback, "playback status codes");
static_assert(VQNET_PLAY_DISK_FORMAT == vqnet::kPlayDiskFormat, "playback status codes");
static_assert(VQNET_PLAY_NO_BANDWIDTH == vqnet::kPlayNoBandwidth, "playback status codes");
static_assert(VQNET_PLAY_RECORD_END == vqnet::kPlayRecordEnd, "playback status codes");
static_assert(VQNET_PLAY_NO_AUTH == vqnet::kPlayNoAuth, "playback status codes");
static_assert(VQNET_PLAY_DISK_CHANGING == vqnet::kPlayDiskChanging, "playback status codes");
static_assert(VQNET_PLAY_ACTIVATE_FAILED == vqnet::kPlayActivateFailed, "playback status codes");
static_assert(VQNET_PLAY_FRAME_ARRIVE == vqnet::kPlayFrameArrive, "playback status codes");
static_assert(VQNET_PLAY_OVER_MAX_PLAYBACK == vqnet::kPlayOverMaxPlayback, "playback status codes");

// Upgrade messages and upgrade kinds are two separate sets of numbers under one library prefix.
// The messages come first and the kinds follow, each tied to its own constant.
static_assert(VQNET_UPGRADE_MSG_CLOSED == vqnet::kUpgradeClosed, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_OK == vqnet::kUpgradeOk, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_READ_FAIL == vqnet::kUpgradeReadFail, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_INVALID_FILE == vqnet::kUpgradeInvalidFile, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_PERCENT == vqnet::kUpgradePercent, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_VERSION_ERROR == vqnet::kUpgradeVersionError, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_UPGRADING == vqnet::kUpgrading, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_VERSION_SAME == vqnet::kUpgradeVersionSame, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_LANGUAGE_ERROR == vqnet::kUpgradeLanguageError, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_IN_USER_INTERFACE == vqnet::kUpgradeInUserInterface, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_CAMERA_PERCENT == vqnet::kUpgradeCameraPercent, "upgrade messages");
static_assert(VQNET_UPGRADE_MSG_FLASH_IN_PROGRESS == vqnet::kUpgradeFlashInProgress, "upgrade messages");
static_assert(VQNET_UPGRADE_KIND_PARTS == vqnet::kUpgradeKindParts, "upgrade kinds");
// The plain and the _B kinds are tied to separate constants. Whether their values differ is not
// checked, so code that tells them apart cannot lean on this test for that.
static_assert(VQNET_UPGRADE_KIND_CAMERAS == vqnet::kUpgradeKindCameras, "upgrade kinds");
static_assert(VQNET_UPGRADE_KIND_CAMERAS_B == vqnet::kUpgradeKindCamerasB, "upgrade kinds");
static_assert(VQNET_UPGRADE_KIND_PARTS_B == vqnet::kUpgradeKindPartsB, "upgrade kinds");
static_assert(VQNET_UPGRADE_KIND_RAW == vqnet::kUpgradeKindRaw, "upgrade kinds");

static_assert(VQNET_REQUEST_FAILED == vqnet::kRequestFailed, "request results");
static_assert(VQNET_REQUEST_DONE == vqnet::kRequestDone, "request results");
static_assert(VQNET_REQUEST_NO_RIGHTS == vqnet::kRequestNoRights, "request results");

static_assert(VQNET_HTTP_METHOD_POST == vqnet::kHttpMethodPost, "HTTP request method");
// Only a difference from the POST value is required here. GET could take another number and still
// compile, as long as it does not become the one the library compares as POST.
static_assert(VQNET_HTTP_METHOD_GET != vqnet::kHttpMethodPost, "HTTP request method");

static_assert(VQNET_PICTURE_MSG_ENDED == vqnet::kPictureEnded, "picture messages");
static_assert(VQNET_PICTURE_MSG_NO_DATA == vqnet::kPictureNoData, "picture messages");
static_assert(VQNET_PICTURE_MSG_DEVICE_PLAYBACK == vqnet::kPictureDevicePlayback, "picture messages");
static_assert(VQNET_PICTURE_MSG_DISK_FORMAT == vqnet::kPictureDiskFormat, "picture messages");
static_assert(VQNET_PICTURE_MSG_NO_BANDWIDTH == vqnet::kPictureNoBandwidth, "picture messages");
static_assert(VQNET_PICTURE_MSG_ANSWER_END == vqnet::kPictureAnswerEnd, "picture messages");
static_assert(VQNET_PICTURE_MSG_NO_AUTH == vqnet::kPictureNoAuth, "picture messages");
static_assert(VQNET_PICTURE_MSG_DISK_CHANGING == vqnet::kPictureDiskChanging, "picture messages");
static_assert(VQNET_PICTURE_MSG_NOT_ACTIVATED == vqnet::kPictureNotActivated, "picture messages");
// Frame kinds are a different set from the picture messages above, although both belong to the
// picture interface. A value of one set has no meaning in the other.
static_assert(VQNET_PICTURE_KIND_OTHER == vqnet::kPictureFrameOther, "picture frame kinds");
static_assert(VQNET_PICTURE_KIND_CODEC_5 == vqnet::kPictureFrameCodec5, "picture frame kinds");
// The thumbnail status covers both outcomes in one set: the two picture formats as well as the
// reasons for having no picture. Renumbering one of them would change how a caller reads the
// result.
static_assert(VQNET_THUMBNAIL_UNKNOWN_KIND == vqnet::kThumbnailUnknownKind, "thumbnail status");
static_assert(VQNET_THUMBNAIL_NOT_WRITTEN == vqnet::kThumbnailNotWritten, "thumbnail status");
static_assert(VQNET_THUMBNAIL_NO_PICTURE == vqnet::kThumbnailNoPicture, "thumbnail status");
static_assert(VQNET_THUMBNAIL_JPEG == vqnet::kThumbnailJpeg, "thumbnail status");
static_assert(VQNET_THUMBNAIL_PNG == vqnet::kThumbnailPng, "thumbnail status");

// The count matters beyond this assert, since the log switch test below uses it both as the
// expected number of rows and as the upper limit for an index.
static_assert(VQNET_LOG_SWITCH_COUNT == vqnet::kLogSwitchCount, "log switches");
static_assert(VQNET_LAN_PORT == vqnet::kLanPort, "LAN port");
// Here a size is tied and not a code. If the library's record size changes, the public constant
// must change with it, or callers would count with the wrong length.
static_assert(VQNET_SEARCH_RSP_SIZE == vqnet::kLanSearchRecordSize, "search answer record");
static_assert(VQNET_PROVISION_INTERVAL_MS == vqnet::kDefaultProvisionIntervalMs, "provisioning interval");
// Both limits are static members of vq_boardcast_client. They bound the answer window and are
// separate from the VQNET_SEARCH_RECEIVE limits, which the search wait test below runs through
// pool_search_receive_ms.
static_assert(VQNET_SEARCH_WINDOW_MIN_MS == vqnet::vq_boardcast_client::kMinReceiveMs, "answer window");
static_assert(VQNET_SEARCH_WINDOW_MAX_MS == vqnet::vq_boardcast_client::kMaxReceiveMs, "answer window");

// Each public switch name is used as an index into kLogSwitches, and the entry found there must
// carry the expected key. Reordering the library's table without the public names would therefore
// fail, even if the count stayed the same.
TEST(NetHeaderNames, LogSwitchesAreTheSettingsFileKeys)
{
    // Fifteen rows with fifteen different keys. Two names with the same index could not both
    // match, so when the test passes the names cover every index from 0 to 14 once.
    const struct {
        int index;
        const char* key;
    } cases[] = {
        {VQNET_LOG_SWITCH_NET_ERROR, "gEnableNetErr"},
        {VQNET_LOG_SWITCH_BROADCAST, "gEnableBroadcastStatus"},
        {VQNET_LOG_SWITCH_CONNECTION, "gEnableConnStatus"},
        {VQNET_LOG_SWITCH_LOGIN, "gEnableLoginStatus"},
        {VQNET_LOG_SWITCH_MESSAGE, "gEnableMsgStatus"},
        {VQNET_LOG_SWITCH_PREVIEW, "gEnablePreviewStatus"},
        {VQNET_LOG_SWITCH_FRAME_DATA, "gEnableFrameData"},
        {VQNET_LOG_SWITCH_RECORD_PLAY, "gEnableRecordPlayStatus"},
        {VQNET_LOG_SWITCH_TALK, "gEnableDualtalkStatus"},
        {VQNET_LOG_SWITCH_DOWNLOAD, "gEnableDownloadRecordStatus"},
        {VQNET_LOG_SWITCH_UPGRADE, "gEnableRemoteUpgradeStatus"},
        {VQNET_LOG_SWITCH_PARAM_IMPORT, "gEnableRemoteParamImportStatus"},
        {VQNET_LOG_SWITCH_P2P, "gEnableP2PStatus"},
        {VQNET_LOG_SWITCH_HTTP, "gEnableHttpStatus"},
        {VQNET_LOG_SWITCH_HTTP_HEART_BEAT, "gEnableHttpStreamHeartBeatStatus"},
    };
    // A new switch raises the count and fails here until it gets a row above. With the present
    // table the count has to be 15.
    ASSERT_EQ(sizeof cases / sizeof cases[0], static_cast<std::size_t>(VQNET_LOG_SWITCH_COUNT));
    for (const auto& c : cases) {
        // The range is checked with ASSERT, which leaves the test at once, so the array is never
        // read outside its bounds by a wrong index. An EXPECT would report the error and then go
        // on to the read.
        ASSERT_GE(c.index, 0);
        ASSERT_LT(c.index, VQNET_LOG_SWITCH_COUNT);
        // EXPECT_STREQ compares the characters; a plain EXPECT_EQ would compare two pointers. The
        // index is added to the output to show which entry was read.
        EXPECT_STREQ(vqnet::kLogSwitches[c.index].key, c.key) << c.index;
    }
}

TEST(NetHeaderNames, SearchWaitsAreKeptWithinTheirLimits)
{
    // The rows stand at the edges of the range. Zero means the default wait and is not raised to a
    // minimum, 1 is kept as 1, the maximum is kept, and one above the maximum is cut back to it.
    const struct {
        // Both members are unsigned, so a negative wait cannot be written in the table, and a
        // negative public constant would be refused as a narrowing conversion in the braces.
        unsigned requested;
        unsigned used;
    } cases[] = {
        {0, VQNET_SEARCH_RECEIVE_DEFAULT_MS},
        {1, 1},
        {VQNET_SEARCH_RECEIVE_MAX_MS, VQNET_SEARCH_RECEIVE_MAX_MS},
        {VQNET_SEARCH_RECEIVE_MAX_MS + 1, VQNET_SEARCH_RECEIVE_MAX_MS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vqnet::pool_search_receive_ms(c.requested), c.used) << c.requested;
    // Searching for all kinds has no code of its own in this check: it is expected to map to the
    // same code the library uses for "other".
    EXPECT_EQ(vqnet::search_code(VQNET_SEARCH_KIND_ALL), vqnet::kLanSearchCodeOther);
    // Both forms of the call must answer a null record with the same public value, so a caller can
    // test the result in one way whichever form it uses.
    EXPECT_EQ(VQNetSetNewDevInfoEx(nullptr), VQNET_SET_DEV_INFO_NOT_ACCEPTED);
    EXPECT_EQ(VQNetSetNewDevInfo(nullptr), VQNET_SET_DEV_INFO_NOT_ACCEPTED);
}

// Calls stream functions with no handle and expects one shared result from them. That lets a
// caller recognise a null handle by name and keep it apart from a general failure.
TEST(NetHeaderNames, StreamEntriesAnswerANullHandleByName)
{
    // A real buffer is passed to the pausing stop, so the null handle is the only bad argument in
    // that call. Its contents are never read here and need no initial value.
    char state[VQ_NET_DOWNLOAD_STATE_SIZE];
    const struct {
        const char* entry;
        // The calls run while this table is being built, in the order of the rows, and the loop
        // afterwards only compares stored results. A call that crashed on null would thus end the
        // program before the loop could print an entry name.
        int result;
    } cases[] = {
        {"update_session_info", vq_net_update_session_info(nullptr, "{}")},
        {"pause_preview", vq_net_pause_preview(nullptr)},
        {"resume_preview", vq_net_resume_preview(nullptr, nullptr)},
        {"stop_preview", vq_net_stop_preview(nullptr)},
        {"remote_playback_request_more", vq_net_remote_playback_request_more(nullptr)},
        {"pause_remote_playback", vq_net_pause_remote_playback(nullptr)},
        {"resume_remote_playback", vq_net_resume_remote_playback(nullptr, nullptr)},
        {"stop_playback", vq_net_stop_playback(nullptr)},
        {"send_talk_data", vq_net_send_talk_data(nullptr, "x", 1)},
        {"stop_talk", vq_net_stop_talk(nullptr)},
        {"stop_download", vq_net_stop_download(nullptr)},
        {"stop_download_by_pause", vq_net_stop_download_by_pause(nullptr, state)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, VQ_NET_STREAM_NULL_HANDLE) << c.entry;
    // The search takes no handle, so the null-handle code cannot apply to it; the expected result
    // is the general failure value.
    EXPECT_EQ(vq_net_search_device(), VQ_NET_STREAM_FAILED);
}

TEST(NetHeaderNames, StreamStatusTextsAreWhatTheClientsReport)
{
    // Kinds 3 and 5 have no row, so the test says nothing about their text. A row pairs the number
    // a client reports with the public string a caller compares against.
    const struct {
        int kind;
        const char* text;
    } cases[] = {
        {2, VQ_NET_STREAM_STATUS_START_OPEN},       {4, VQ_NET_STREAM_STATUS_NETWORK_CLOSED},
        {6, VQ_NET_STREAM_STATUS_OPEN_SUCCESS},     {7, VQ_NET_STREAM_STATUS_OPEN_FAILED},
        {8, VQ_NET_STREAM_STATUS_FRAME_ARRIVED},    {9, VQ_NET_STREAM_STATUS_FILE_END},
        {10, VQ_NET_STREAM_STATUS_NO_DATA},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(vq::status_kind_text(c.kind), c.text) << c.kind;
    // The device's refusals, by its result.
    const struct {
        // Results go through result_status_text, a different lookup from the kinds above. The rows
        // cover 400, 403 to 406 and 408 to 416; 401, 402 and 407 are left open.
        int result;
        const char* text;
    } refusals[] = {
        {400, VQ_NET_STREAM_STATUS_ID_NOT_FOUND},     {403, VQ_NET_STREAM_STATUS_JSON_INVALID},
        {404, VQ_NET_STREAM_STATUS_GET_FRAME_ERROR},  {405, VQ_NET_STREAM_STATUS_DECRYPT_FAILED},
        {406, VQ_NET_STREAM_STATUS_MSG_TYPE_ERROR},   {408, VQ_NET_STREAM_STATUS_NO_AUTHORITY},
        {409, VQ_NET_STREAM_STATUS_NO_RESOURCE},      {410, VQ_NET_STREAM_STATUS_CLOSE_DIRECT},
        {411, VQ_NET_STREAM_STATUS_TALK_BUSY},        {412, VQ_NET_STREAM_STATUS_TALK_FAIL},
        {413, VQ_NET_STREAM_STATUS_NO_BANDWIDTH},     {414, VQ_NET_STREAM_STATUS_DEVICE_PLAYBACK},
        {415, VQ_NET_STREAM_STATUS_FOUR_EYE_FAILED},  {416, VQ_NET_STREAM_STATUS_ECO_MODE},
    };
    for (const auto& r : refusals)
        EXPECT_STREQ(vq::result_status_text(r.result), r.text) << r.result;
}

// The kind follows from which member the JSON text contains. Text that cannot be parsed is not an
// error for the caller: it falls into the same "other" kind as an alarm with an unknown member.
TEST(NetHeaderNames, AlarmKindsAreWhatTheAlarmTextGives)
{
    // The empty SnapedObjInfo array still counts as an object alarm, so the presence of the member
    // decides and not its content. Text holding two of these members has no row, and their
    // precedence is not fixed here.
    const struct {
        const char* data;
        unsigned kind;
    } cases[] = {
        {R"({"FaceInfo":{"id":1}})", VQNET_ALARM_KIND_FACE},
        {R"({"SnapedObjInfo":[]})", VQNET_ALARM_KIND_OBJECT},
        {R"({"PlateInfo":{"text":"AB"}})", VQNET_ALARM_KIND_PLATE},
        {R"({"Motion":1})", VQNET_ALARM_KIND_OTHER},
        {"not json", VQNET_ALARM_KIND_OTHER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vqnet::alarm_data_kind(c.data), c.kind) << c.data;
}

TEST(NetHeaderNames, StreamTypesAskForTheirStream)
{
    // The flag tells whether the device offers a zero stream. With it the zero type gives "zero
    // stream"; without it the same type falls back to "sub stream". The number 3 falls back to
    // "sub stream" too, even with the flag set.
    const struct {
        int type;
        bool zero_offered;
        const char* text;
    } cases[] = {
        {VQNET_STREAM_MAIN, false, "main stream"},   {VQNET_STREAM_SUB, false, "sub stream"},
        {VQNET_STREAM_MOBILE, false, "mobile stream"}, {VQNET_STREAM_FOURTH, false, "fourth stream"},
        {VQNET_STREAM_ZERO, true, "zero stream"},    {VQNET_STREAM_ZERO, false, "sub stream"},
        {3, true, "sub stream"},
    };
    // The cast narrows to eight bits, so stream type values have to stay between 0 and 255. The
    // message prints the int from the table, because a std::uint8_t would normally be printed as a
    // character.
    for (const auto& c : cases)
        EXPECT_STREQ(vq::stream_type_text(static_cast<std::uint8_t>(c.type), c.zero_offered), c.text)
            << c.type << " " << c.zero_offered;
}

TEST(NetHeaderNames, ProtocolChoicesSelectTheirRoad)
{
    // Only the first choice depends on the flag: it gives "media" without the HTTP API and "auto"
    // with it. An explicit binary choice stays "media" even with the flag set, and the unlisted
    // number 3 gives "auto" even without it.
    const struct {
        int choice;
        bool http_api;
        const char* road;
    } cases[] = {
        {VQNET_PROTOCOL_AUTO_OR_BINARY, false, "media"}, {VQNET_PROTOCOL_AUTO_OR_BINARY, true, "auto"},
        {VQNET_PROTOCOL_BINARY, true, "media"},          {VQNET_PROTOCOL_HTTP, false, "http"},
        {VQNET_PROTOCOL_HTTPS, false, "https"},          {VQNET_PROTOCOL_AGENT_65000, false, "65000"},
        {3, false, "auto"},
    };
    // Wrapping the result in std::string makes this a comparison of text, not of pointers.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(vqnet::protocol_text(static_cast<unsigned>(c.choice), c.http_api)), c.road)
            << c.choice << " " << c.http_api;
}

TEST(NetHeaderNames, LoginTypesNameWhatTheAddressIs)
{
    // The texts are compared literally, so changing one of these short words fails here even when
    // the login type numbers stay the same.
    EXPECT_STREQ(vqnet::p2p_type_text(VQNET_LOGIN_IP), "ip");
    EXPECT_STREQ(vqnet::p2p_type_text(VQNET_LOGIN_ID), "id");
    EXPECT_STREQ(vqnet::p2p_type_text(VQNET_LOGIN_DDNS), "ddns");
    EXPECT_STREQ(vqnet::p2p_type_text(VQNET_LOGIN_OWN_P2P), "vq");
    // An ID login and both directory logins need the ID server. The type is printed on failure
    // because one expectation serves the whole loop.
    for (int type : {VQNET_LOGIN_ID, VQNET_LOGIN_DIRECTORY_TCP, VQNET_LOGIN_DIRECTORY_HTTP})
        EXPECT_TRUE(vqnet::needs_id_server(type)) << type;
    // The library's own peer-to-peer type belongs with the plain addresses here: although it is a
    // P2P login, it must not ask for the ID server.
    for (int type : {VQNET_LOGIN_IP, VQNET_LOGIN_DDNS, VQNET_LOGIN_OWN_P2P})
        EXPECT_FALSE(vqnet::needs_id_server(type)) << type;
}

} // namespace
