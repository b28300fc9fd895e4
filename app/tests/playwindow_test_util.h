// Helpers of the record-file, password and play-window tests.
#pragma once

#include "popup_test_util.h"

#include "BaseRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vqwintest {

// Collects every qDebug/qWarning line written while it lives.
class LogCapture
{
public:
    // qInstallMessageHandler returns the handler it replaces, and the destructor puts that one
    // back. It is kept in a static shared by all captures, so only one may live at a time: a
    // second one inside it would overwrite the saved handler. Clearing the list keeps lines of an
    // earlier capture out of this one.
    LogCapture() { Previous() = qInstallMessageHandler(&LogCapture::Handler); Lines().clear(); }
    ~LogCapture() { qInstallMessageHandler(Previous()); }

    QString all() const
    {
        QMutexLocker lock(&Mutex());
        return Lines().join('\n');
    }

private:
    // Static, because Qt takes a plain function pointer here; that is why the state sits in static
    // functions. Qt may call it from any thread, hence the lock. Lines are not passed on to the
    // previous handler.
    static void Handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker lock(&Mutex());
        Lines().append(text);
    }
    static QtMessageHandler& Previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static QStringList& Lines()
    {
        static QStringList lines;
        return lines;
    }
    static QMutex& Mutex()
    {
        static QMutex mutex;
        return mutex;
    }
};

using vqapptest::CloseAllPopups;
using vqapptest::Popups;

inline QStringList PopupTexts()
{
    QStringList texts;
    for (Widget_Popup* p : Popups())
        texts.append(p->text());
    return texts;
}

// The condition is tested before the clock, so one that already holds returns true even with a
// timeout of 0. The time is checked only between rounds, so a slow condition or event can overrun
// it.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs events for the whole time, with no early return, for tests that have no condition to wait
// on.
inline void Pump(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A private-container recording of the frames of an ffmpeg file, protected by the
// password when one is given. Empty on failure.
inline std::string WritePrivateRecording(const std::string& source, const std::string& target,
                                         const char* password)
{
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    if (!vqtest::LoadMediaFrames(source, frames, &error))
        return std::string();
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(target.c_str()));
    if (!file || file->Open(target.c_str(), false, password, false, nullptr, false, 0, nullptr, 0) != 0)
        return std::string();
    for (const vqtest::MediaFrame& frame : frames) {
        // WriteFrame takes a pointer to writable bytes, so it gets a copy and the loaded frame
        // stays as it was.
        std::vector<unsigned char> copy = frame.bytes;
        int size = static_cast<int>(copy.size());
        const int rc = file->WriteFrame(copy.data(), size, nullptr);
        if (rc != 0 && rc != 2)
            return std::string();
    }
    // A failing Close counts as a failed recording too.
    return file->Close() == 0 ? target : std::string();
}

} // namespace vqwintest
