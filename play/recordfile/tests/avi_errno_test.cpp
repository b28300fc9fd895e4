// The AVI error number belongs to the thread that caused it, and its texts are fixed.
#include "avi_test_helpers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "avilib.h"

using namespace avitest;
using vqtest::TempDir;

namespace {

// Lets both threads fail before either looks at its error number.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : m_left(parties) {}
    // The last thread to arrive wakes the others. The wait gives up after 10 seconds, so a thread
    // that does not come cannot hang the test, and its condition is checked again on a spurious
    // wakeup.
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_left == 0)
            m_cv.notify_all();
        else
            m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_left == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Threads still to arrive, guarded by m_mutex. It is not set back, so one object serves one
    // meeting.
    int m_left;
};

// The two threads fail in different ways, one on a missing file and one on a file that is not AVI.
// With a shared error number both would read whichever error came last.
TEST(AviErrno, EachThreadSeesItsOwnError)
{
    TempDir dir;
    const std::string text = dir.file("text.avi");
    Spit(text, std::vector<unsigned char>(100, 'x'));
    const std::string missing = dir.file("missing.avi");

    // Cleared in the main thread, so that the last check shows the other threads' errors did not
    // reach it.
    AVI_errno = 0;
    Rendezvous meet(2);
    int seenA = -1, seenB = -1;
    std::string textA, textB;
    std::thread a([&] {
        EXPECT_EQ(AVI_open_input_file(missing.c_str(), 1), nullptr);
        meet.Arrive();
        // Number and text are copied out inside the thread, because the main thread would read its
        // own.
        seenA = AVI_errno;
        textA = AVI_strerror();
    });
    std::thread b([&] {
        EXPECT_EQ(AVI_open_input_file(text.c_str(), 1), nullptr);
        meet.Arrive();
        seenB = AVI_errno;
        textB = AVI_strerror();
    });
    a.join();
    b.join();
    EXPECT_EQ(seenA, AVI_ERR_OPEN);
    EXPECT_EQ(seenB, AVI_ERR_NO_AVI);
    EXPECT_EQ(textB, "avilib - Not an AVI file");
    // rfind at position 0 tests how the text starts; the reason after the second dash is left
    // unchecked.
    EXPECT_EQ(textA.rfind("avilib - Error opening AVI file - ", 0), 0u) << textA;
    EXPECT_EQ(AVI_errno, 0) << "this thread caused no error";
}

TEST(AviErrno, MessageTexts)
{
    // The texts are compared letter by letter. Codes without a text of their own, such as 99, get
    // the same one as 14.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "avilib - No Error"},
        {1, "avilib - AVI file size limit reached"},
        {7, "avilib - Operation (read/write) not permitted"},
        {8, "avilib - Out of memory (malloc failed)"},
        {9, "avilib - Not an AVI file"},
        {10, "avilib - AVI file has no header list (corrupted?)"},
        {11, "avilib - AVI file has no MOVI list (corrupted?)"},
        {12, "avilib - AVI file has no video data"},
        {13, "avilib - operation needs an index"},
        {14, "avilib - Unkown Error"},
        {99, "avilib - Unkown Error"},
    };
    for (const auto& c : cases) {
        AVI_errno = c.code;
        EXPECT_STREQ(AVI_strerror(), c.text) << c.code;
    }
    // The text for a write error ends with the system's reason, so errno is set first to make it
    // predictable.
    errno = ENOENT;
    AVI_errno = AVI_ERR_WRITE;
    EXPECT_EQ(std::string(AVI_strerror()), std::string("avilib - Error writing to AVI file - ") + std::strerror(ENOENT));

    testing::internal::CaptureStderr();
    errno = EACCES;
    AVI_errno = AVI_ERR_CLOSE;
    AVI_print_error("closing");
    // errno still holds EACCES here, yet no REASON line may follow: this error does not come from
    // a system call.
    AVI_errno = AVI_ERR_NO_VIDS;
    AVI_print_error("probe");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, std::string("closing: avilib - Error closing AVI file\nREASON: ") + std::strerror(EACCES) +
                           "\nprobe: avilib - AVI file has no video data\n");
    // Leaves no error behind for tests that run later in this thread.
    AVI_errno = 0;
}

} // namespace
