/* The play library as a C caller uses it, with only the names its headers give: set-up,
   the information of a record file without an instance, a local-file instance that opens
   the file, reads its time range and closes it, tear-down. Along the way
   it makes a newcomer's mistakes (null handles and arguments, a missing file, a second
   close, reading a closed instance, destroying an instance whose file is still open) and
   checks the result the header states.
   Usage: vqplay_c_program <record file: an MP4 made by the test> */
#include <stdio.h>
#include <string.h>

#include "VQPlay.h"

static int g_failures;

static void check(int ok, const char* what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    fflush(stdout);
    if (!ok)
        ++g_failures;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <record file>\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    if (strlen(path) >= sizeof(((VQPlayGetFileInfoParam*)0)->path)) {
        fprintf(stderr, "path too long\n");
        return 2;
    }

    /* A null handle gives -1 and does nothing. */
    check(VQPlayOpenPlayFile(NULL, path) == VQPLAY_ERR_FAILED, "opening with a null handle gives -1");
    check(VQPlayClosePlayFile(NULL) == VQPLAY_ERR_FAILED, "closing with a null handle gives -1");
    check(VQPlayGetFileInfo(NULL) == VQPLAY_ERR_FAILED, "file information of a null record gives -1");
    check(VQPlayDestroyPlayInstance(NULL) == VQPLAY_OK, "destroying a null handle does nothing (0)");

    check(VQPlayInitPlayLib(VQPLAY_RENDER_DEFAULT, 0, NULL) == VQPLAY_OK, "VQPlayInitPlayLib");

    /* The file's information without an instance. */
    VQPlayGetFileInfoParam info;
    memset(&info, 0, sizeof info);
    strcpy(info.path, path);
    check(VQPlayGetFileInfo(&info) == VQPLAY_OK, "VQPlayGetFileInfo reads the record file");
    /* The fixture is 2 s long; a file from another program starts at time 0. */
    check(info.endTime - info.beginTime == 2000000, "the file's time range is its 2 s");
    VQPlayGetFileInfoParam missing;
    memset(&missing, 0, sizeof missing);
    strcpy(missing.path, "/nonexistent/recording.mp4");
    check(VQPlayGetFileInfo(&missing) == VQPLAY_ERR_FAILED, "a missing file gives -1");

    /* An instance that plays local files. */
    VQPlayHandle play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    check(play != NULL, "VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE)");
    check(VQPlayCreatePlayInstance(5) == NULL, "a number that names no kind gives null");
    if (play) {
        uint64_t begin = 1, end = 1;
        check(VQPlayGetPlayFileTimeRange(play, &begin, &end) == VQPLAY_ERR_FAILED,
              "no time range before a file is open");
        check(VQPlayOpenPlayFile(play, "/nonexistent/recording.mp4") == VQPLAY_ERR_FAILED,
              "opening a missing file gives -1");
        check(VQPlayOpenPlayFile(play, path) == VQPLAY_OK, "VQPlayOpenPlayFile opens the record file");
        check(VQPlayGetPlayFileTimeRange(play, &begin, &end) == VQPLAY_OK, "VQPlayGetPlayFileTimeRange");
        check(begin == info.beginTime && end == info.endTime, "the instance's time range is the file's");
        /* Key-frame indexes come with this system's own files; this one has none. */
        check(VQPlayGetKeyFrameCount(play) == 0, "a file from another program has no key-frame index");
        check(VQPlayClosePlayFile(play) == VQPLAY_OK, "VQPlayClosePlayFile");
        check(VQPlayGetPlayFileTimeRange(play, &begin, &end) == VQPLAY_ERR_FAILED, "no time range after the close");
        check(VQPlayClosePlayFile(play) == VQPLAY_OK, "a second close does nothing (0)");
        check(VQPlayDestroyPlayInstance(play) == VQPLAY_OK, "VQPlayDestroyPlayInstance");
    }
    /* An instance destroyed with its file still open: the destroy closes it first. */
    VQPlayHandle left_open = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    check(left_open != NULL && VQPlayOpenPlayFile(left_open, path) == VQPLAY_OK, "a second instance opens the file");
    check(VQPlayDestroyPlayInstance(left_open) == VQPLAY_OK, "destroying it with the file still open gives 0");
    check(VQPlayDeinitPlayLib() == VQPLAY_OK, "VQPlayDeinitPlayLib");
    printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
