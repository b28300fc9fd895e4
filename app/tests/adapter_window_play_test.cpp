// A local file list plays in a window through the adapter and its end of stream
// reaches the window as a custom event on the main thread. Needs the play library's
// local-file play instance and renderer; skips, saying so, while they are not built.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKFileCheck.h"

#include "adapter_test_util.h"

#include "media_fixture.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

using vqadaptertest::EventSink;
using vqadaptertest::PumpQueued;
using vqadaptertest::PumpUntil;

TEST(AdapterWindowPlay, LocalFileListPlaysToItsEndAndTheWindowHearsIt)
{
    VQ_SKIP_WITHOUT_LOCAL_FILE_KIND();
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const std::string media = vqtest::MediaFixture("h264", "none", "mp4", 1);
    ASSERT_FALSE(media.empty());

    QWidget window;
    window.resize(352, 288);
    QWidget view(&window);
    view.setAttribute(Qt::WA_NativeWindow);
    view.setAttribute(Qt::WA_PaintOnScreen);
    view.resize(352, 288);
    window.show();
    PumpQueued();

    EventSink sink;
    int child = 0;
    QZKFileListEntry entries[2];
    ASSERT_EQ(QZKFillFileEntry(entries[0], QString::fromStdString(media)), QZKEntryFill::Ok);
    ASSERT_EQ(QZKFillFileEntry(entries[1], QString::fromStdString(media)), QZKEntryFill::Ok);
    PlayPreviewParam preview{&view, nullptr, 0x140};
    QZKLocalRecordPlayFileListParam list{};
    list.entries = entries;
    list.count = 2;
    list.receiver = &sink;
    list.user = &child;
    bool passwordNeeded = false;
    void* handle = QZKAdapterStartLocalFileListPlay(0, &preview, &list, &passwordNeeded, false);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(list.playInstance, nullptr);

    auto endSeen = [&] {
        for (const auto& e : sink.seen) {
            if (e.type == 1005 && e.message == 11)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(PumpUntil(endSeen, 15000)) << "status 11 at the end of the list";
    int firstFrames = 0;
    int listMessages = 0;
    for (const auto& e : sink.seen) {
        EXPECT_TRUE(e.onMainThread);
        if (e.type == 1005) {
            EXPECT_EQ(e.user, &child);
            EXPECT_EQ(e.playInstance, list.playInstance);
            firstFrames += e.message == 39 ? 1 : 0;
            listMessages += e.message == 43 ? 1 : 0;
        }
    }
    // With automatic advance the list goes on by itself: each file reports its first frame
    // (39); 43 is only for a file that fails to open.
    EXPECT_EQ(firstFrames, 2) << "message 39 for each file of the list";
    EXPECT_EQ(listMessages, 0);

    QZKAdapterStopLocalPlayHandle(handle);
    const size_t before = sink.seen.size();
    PumpQueued();
    EXPECT_EQ(sink.seen.size(), before) << "nothing of the stopped play arrives";
    QZKAdapterRelease();
}

} // namespace
