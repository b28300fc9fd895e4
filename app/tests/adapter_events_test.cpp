// Library callbacks run on library threads; they post custom events that the window
// handles on the Qt main thread. Play-status events carry the play instance they came
// from, and those of a play already stopped are dropped.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKEvents.h"
#include "adapter/QZKLivePlays.h"
#include "adapter/QZKPlayCallbacks.h"

#include "adapter_test_util.h"

#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using vqadaptertest::EventSink;
using vqadaptertest::PumpQueued;
using vqadaptertest::PumpUntil;

// The pointer refers to no object. These tests only compare its value, so a context whose play
// really gets stopped by the adapter must carry nullptr instead.
void* FakePlay(uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// A play context as an open with a window leaves it.
_ZK_PREVIEW_ LiveContext(EventSink& sink, void* user, void* play)
{
    _ZK_PREVIEW_ context;
    // Zeroing first leaves each field that is not set below at zero or NULL instead of stack
    // garbage.
    std::memset(&context, 0, sizeof context);
    context.playInstance = play;
    context.flags = 0x140;
    context.receiver = &sink;
    context.user = user;
    // Each context gets its own serial, and returning the struct by value keeps it. The set of
    // live plays is shared by the whole process, so a test retires the serial itself unless the
    // adapter's stop does it.
    context.serial = QZKLivePlays::Register();
    return context;
}

// Joining before the return means that every call in the work has ended, so the lambda may capture
// locals by reference. The main thread runs no event loop meanwhile: the posted events are still
// queued when this returns, in the order of the calls.
void FromLibraryThread(const std::function<void()>& work)
{
    std::thread thread(work);
    thread.join();
}

TEST(AdapterEvents, PlayStatusFromALibraryThreadReachesTheWindowOnTheMainThread)
{
    EventSink sink;
    int child = 0;
    _ZK_PREVIEW_ context = LiveContext(sink, &child, FakePlay(0x1000));
    FromLibraryThread([&] {
        playbackInfo(VQPLAY_MSG_QUEUE_LOW_AGAIN, &context); // never posts
        playbackInfo(VQPLAY_MSG_END_OF_STREAM, &context);
        playbackInfo(VQPLAY_MSG_READ_STOPPED_DAMAGED, &context);
    });
    // Waiting for two events is not enough to prove that there are just two. PumpQueued then
    // delivers whatever is still queued, so that an extra event from message 1 would show up in
    // the exact count.
    ASSERT_TRUE(PumpUntil([&] { return sink.seen.size() >= 2; }));
    PumpQueued();
    ASSERT_EQ(sink.seen.size(), 2u) << "message 1 posts nothing";
    EXPECT_EQ(sink.seen[0].type, 1005);
    EXPECT_EQ(sink.seen[0].message, 11);
    EXPECT_EQ(sink.seen[0].user, &child);
    EXPECT_EQ(sink.seen[0].playInstance, FakePlay(0x1000));
    EXPECT_TRUE(sink.seen[0].onMainThread);
    EXPECT_EQ(sink.seen[1].message, 37);
    QZKLivePlays::Retire(context.serial);
}

TEST(AdapterEvents, PlayStatusNeedsContextReceiverAndUser)
{
    EventSink sink;
    int child = 0;
    // The serial of this context is live and its receiver is set, so only the missing user can be
    // what keeps the event back.
    _ZK_PREVIEW_ noUser = LiveContext(sink, nullptr, FakePlay(0x1000));
    _ZK_PREVIEW_ noReceiver = LiveContext(sink, &child, FakePlay(0x1000));
    // The helper always fills in the receiver, so it has to be cleared afterwards.
    noReceiver.receiver = nullptr;
    FromLibraryThread([&] {
        playbackInfo(11, nullptr);
        playbackInfo(11, &noUser);
        playbackInfo(11, &noReceiver);
    });
    // There is no event to wait for. All posts would have been made before the join, so delivering
    // the queue once is enough to show that nothing came.
    PumpQueued();
    EXPECT_TRUE(sink.seen.empty());
    QZKLivePlays::Retire(noUser.serial);
    QZKLivePlays::Retire(noReceiver.serial);
}

TEST(AdapterEvents, EventsOfARetiredPlayAreDroppedEvenWhenItsAddressIsReused)
{
    EventSink sink;
    int oldChild = 1, newChild = 2;
    // The new instance happens to get the old one's address.
    _ZK_PREVIEW_ stopped = LiveContext(sink, &oldChild, FakePlay(0x2000));
    // Both contexts hold address 0x2000 and the same receiver. Only the serials and users differ,
    // so comparing play addresses could not separate their events.
    _ZK_PREVIEW_ current = LiveContext(sink, &newChild, FakePlay(0x2000));
    FromLibraryThread([&] {
        playbackInfo(11, &stopped);
        playbackInfo(21, &current);
        playbackInfo(37, &stopped);
    });
    // All three events are already queued here, so a test of the serial made only when posting
    // would let them through. Messages 11 and 37 of the old play must vanish at delivery, while
    // 21, queued between them, survives.
    QZKLivePlays::Retire(stopped.serial); // the window stops the old play before delivery
    PumpQueued();
    ASSERT_EQ(sink.seen.size(), 1u);
    EXPECT_EQ(sink.seen[0].message, 21);
    EXPECT_EQ(sink.seen[0].user, &newChild);
    QZKLivePlays::Retire(current.serial);
}

// The adapter's own stop retires the play: events it posted before are not delivered.
TEST(AdapterEvents, StopLocalPlayHandleDropsEventsStillQueued)
{
    EventSink sink;
    int child = 0;
    auto handle = vqadaptertest::HandleWithAdapter(true);
    // The context lives on the heap because the stop frees it; a stack context would be released
    // wrongly.
    auto* context = new _ZK_PREVIEW_(LiveContext(sink, &child, nullptr)); // a NULL instance stops harmlessly
    handle->context = context;
    FromLibraryThread([&] { playbackInfo(11, context); });
    // release() gives up the smart pointer's ownership first, otherwise the handle would be freed
    // twice. The context must not be touched after this line either, while the sink and child stay
    // valid for the pumping that follows.
    QZKAdapterStopLocalPlayHandle(handle.release()); // frees handle, adapter and context
    PumpQueued();
    EXPECT_TRUE(sink.seen.empty());
}

TEST(AdapterEvents, RecordStatusAndDayChange)
{
    EventSink sink;
    int child = 0;
    _ZK_PREVIEW_ context = LiveContext(sink, &child, FakePlay(0x3000));
    FromLibraryThread([&] {
        // Status 304 is sent before 303, so if it posted something it would take the first place
        // in the sink and fail the checks below.
        RecordStatusCallback(304, &context); // nothing
        RecordStatusCallback(303, &context);
        CrossDayCallback(5, &context);
        CrossDayCallback(5, nullptr);
    });
    ASSERT_TRUE(PumpUntil([&] { return sink.seen.size() >= 2; }));
    PumpQueued();
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0].type, 1005);
    EXPECT_EQ(sink.seen[0].message, 303);
    EXPECT_EQ(sink.seen[1].type, 1012);
    EXPECT_EQ(sink.seen[1].message, 5);
    // Since the event holds the address of the context, not of the child, the context has to
    // outlive delivery. That is why it is retired only at the end.
    EXPECT_EQ(sink.seen[1].user, &context) << "the day change carries the context itself";
    QZKLivePlays::Retire(context.serial);
}

TEST(AdapterEvents, PictureRoadFillsAndPostsOnePicture)
{
    EventSink sink;
    ImageHandle* handle = nullptr;
    int marker = 0;
    FromLibraryThread([&] {
        // A zero width and a negative height are refused with NULL before any picture exists.
        EXPECT_EQ(ImageSizeCallback(0, 10, &sink), nullptr);
        EXPECT_EQ(ImageSizeCallback(10, -1, &sink), nullptr);
        handle = ImageSizeCallback(704, 288, &sink);
        // A failed ASSERT inside the lambda leaves only the lambda, not the test. The wait below
        // then fails too, because no picture was posted.
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(handle->pixels, nullptr);
        // The buffer holds four bytes per pixel at the size asked for: 704 x 288 x 4 = 811008
        // bytes. The stretch to height 576 comes later and does not enlarge what the caller may
        // write.
        std::memset(handle->pixels, 0x80, 704 * 288 * 4);
        ImageEvent(nullptr, 1, nullptr, nullptr); // nothing
        // The event call takes the handle's second member, not the handle. The 7 and the marker
        // pass through unchanged and come out as the event's value and second.
        ImageEvent(handle->second, 7, nullptr, &marker);
    });
    ASSERT_TRUE(PumpUntil([&] { return !sink.seen.empty(); }));
    EXPECT_EQ(sink.seen[0].type, 1009);
    EXPECT_EQ(sink.seen[0].pictureSize, QSize(704, 576)) << "a wide, low picture is shown at height 576";
    EXPECT_EQ(sink.seen[0].value, 7u);
    EXPECT_EQ(sink.seen[0].second, &marker);
    EXPECT_TRUE(sink.seen[0].onMainThread);
}

// The cases close in on the limits from both sides: 704 x 288 is stretched, but 700 wide or 300
// high is left alone. The new height is fixed at 576 and not a doubling, as 100 also becomes 576,
// and the width never changes.
TEST(AdapterEvents, StretchRule)
{
    struct Case {
        QSize in, out;
    };
    for (const Case& c : {Case{{704, 288}, {704, 576}}, Case{{700, 288}, {700, 288}},
                          Case{{704, 300}, {704, 300}}, Case{{1920, 100}, {1920, 576}},
                          Case{{352, 288}, {352, 288}}}) {
        QRGBImageEvent event(kZKEventPicture, c.in.width(), c.in.height(), nullptr);
        event.StrechImage();
        EXPECT_EQ(event.image.size(), c.out) << c.in.width() << "x" << c.in.height();
    }
}

TEST(AdapterEvents, WrappedRgbPictureIsNotCopied)
{
    // Three bytes per pixel make rows of 4 x 3 = 12 bytes. That is a multiple of four, so the rows
    // need no padding to suit QImage's usual alignment.
    unsigned char bytes[4 * 2 * 3] = {};
    bytes[0] = 0xFF;
    QRGBImageEvent event(kZKEventPicture, 4, 2, nullptr, bytes);
    EXPECT_EQ(event.receiver, nullptr);
    EXPECT_EQ(event.value, 0u);
    // Equal addresses prove that the image wraps the caller's bytes, which must therefore outlive
    // the event. constBits() is needed here because bits() could detach and return a copy.
    EXPECT_EQ(event.image.constBits(), bytes);
    EXPECT_EQ(event.image.pixel(0, 0), qRgb(0xFF, 0, 0));
}

TEST(AdapterEvents, FileImageSavesByKind)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int w = 8, h = 4;
    std::vector<uint32_t> pixels(w * h, 0xFF336699u);
    // The length is in bytes, 8 x 4 pixels x 4 = 128, and is what the function compares with the
    // picture size.
    const long length = static_cast<long>(pixels.size() * 4);
    auto* bytes = reinterpret_cast<unsigned char*>(pixels.data());

    QByteArray png = dir.filePath("a.png").toUtf8();
    FileImage(0, w, h, length, bytes, png.data(), nullptr);
    QImage saved(dir.filePath("a.png"));
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.size(), QSize(w, h));
    // PNG is lossless, so the pixel can be compared exactly. The JPEG below is only tested for
    // existence.
    EXPECT_EQ(saved.pixel(3, 2), 0xFF336699u);

    QByteArray bmpName = dir.filePath("b.png").toUtf8();
    // The first argument decides the format and also the suffix: 2 turns b.png into b.bmp and 1
    // turns c.png into c.jpg, while 0 keeps the .png name.
    FileImage(2, w, h, length, bytes, bmpName.data(), nullptr);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("b.bmp")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("b.png")));

    QByteArray jpgName = dir.filePath("c.png").toUtf8();
    FileImage(1, w, h, length, bytes, jpgName.data(), nullptr);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("c.jpg")));

    // A buffer shorter than width x height x 4 is never read past.
    QByteArray shortName = dir.filePath("d.png").toUtf8();
    // One byte too few (127 of 128), a zero length and a NULL buffer are each refused without
    // creating the file.
    FileImage(0, w, h, length - 1, bytes, shortName.data(), nullptr);
    FileImage(0, w, h, 0, bytes, shortName.data(), nullptr);
    FileImage(0, w, h, length, nullptr, shortName.data(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("d.png")));
}

TEST(AdapterEvents, FileImageSizeCallbackHandsOutThePicture)
{
    QImage* image = nullptr;
    // Without a place to store the image pointer, the callback returns NULL.
    EXPECT_EQ(FileImageSizeCallback(4, 4, nullptr), nullptr);
    ImageHandle* handle = FileImageSizeCallback(16, 9, &image);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), QSize(16, 9));
    // The handle's pixels point into the image and are not a separate buffer, so they become
    // invalid once the image is deleted.
    EXPECT_EQ(handle->pixels, image->bits());
    EXPECT_EQ(handle->second, nullptr);
    // Both objects belong to the caller, and each needs its own delete.
    delete handle;
    delete image;
}

} // namespace
