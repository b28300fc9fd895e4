// The player run as a real process from a folder of its own, as it is delivered:
// the executable with its edition ini file, pictures and language files beside
// it, a runtime folder of its own for the single-instance channel, and its log
// collected from its error output.
#pragma once

#include "app_test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace vqapptest {

constexpr int kPlayerStartLimitMs = 20000;

// Copies the program and what is delivered beside it into `folder`.
inline bool InstallPlayer(const QString& folder)
{
    const QFileInfo built(VQ_PLAYER_PATH);
    const QString from = built.absolutePath();
    if (!QFile::copy(built.absoluteFilePath(), folder + "/VQPlayer"))
        return false;
    if (!QFile::copy(VQ_APP_SOURCE_DIR "/delivered/vqplayer.ini", folder + "/vqplayer.ini"))
        return false;
    for (const char* name : {"logo_small.png", "window.png"})
        QFile::copy(from + "/" + name, folder + "/" + name);
    QDir().mkpath(folder + "/Language");
    for (const QString& name : QDir(from + "/Language").entryList({"*.xml"}, QDir::Files))
        QFile::copy(from + "/Language/" + name, folder + "/Language/" + name);
    return true;
}

class PlayerProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.path();
        m_player = m_folder + "/VQPlayer";
        ASSERT_TRUE(InstallPlayer(m_folder));
        m_runtime = m_folder + "/run";
        ASSERT_TRUE(QDir().mkpath(m_runtime));
        QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void TearDown() override
    {
        for (QProcess* p : {&m_first, &m_second}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    // Sets one value of the delivered ini file before the first start.
    void SetDeliveredValue(const QByteArray& key, const QByteArray& value)
    {
        QByteArray ini = ReadFile(m_folder + "/vqplayer.ini");
        const int at = ini.indexOf(key + "=");
        ASSERT_GE(at, 0) << key.toStdString();
        const int end = ini.indexOf('\n', at);
        ini.replace(at, (end < 0 ? ini.size() : end) - at, key + "=" + value);
        WriteFile(m_folder + "/vqplayer.ini", ini);
    }

    void Start(QProcess& process, const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", m_runtime);
        // The program's own debug lines only, not those of the Qt modules; none at all
        // (nor FFmpeg's) when a case runs it as a user would.
        env.remove("VQPLAYER_FFMPEG_LOG");
        if (m_debugLines) {
            env.insert("QT_LOGGING_RULES", "*.debug=false;vqplayer.debug=true");
            // The lines as written, without the category's name in front.
            env.insert("QT_MESSAGE_PATTERN", "%{message}");
        } else {
            env.remove("QT_LOGGING_RULES");
            env.remove("QT_MESSAGE_PATTERN");
        }
        env.insert("QT_QPA_PLATFORM", "xcb");
        // In a sanitizer build the player may be checked more strictly than the
        // test program (which keeps its X server to the very end on purpose).
        const QString playerAsan = env.value("VQ_PLAYER_ASAN_OPTIONS");
        if (!playerAsan.isEmpty())
            env.insert("ASAN_OPTIONS", playerAsan);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(m_folder);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(m_player, args);
        ASSERT_TRUE(process.waitForStarted(5000));
    }

    // Waits until the condition holds or the process ends or the time is up,
    // collecting its error output.
    bool WaitFor(QProcess& process, const std::function<bool()>& condition, int ms = kPlayerStartLimitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > ms || process.state() == QProcess::NotRunning)
                return condition();
            process.waitForReadyRead(50);
            m_log += process.readAllStandardError();
        }
        return true;
    }

    // Collects the log for `ms` whatever happens.
    void Pass(QProcess& process, int ms)
    {
        WaitFor(process, [] { return false; }, ms);
    }

    // The running instance is up: settled, folders made, listening.
    bool Running()
    {
        return QFileInfo(m_folder + "/VQPlayerFile/video").isDir() &&
               !QDir(m_runtime).entryList({"*.socket"}, QDir::System).isEmpty();
    }

    QTemporaryDir m_dir;
    QString m_folder;
    QString m_player;
    QString m_runtime;
    QProcess m_first;
    QProcess m_second;
    QByteArray m_log;
    // Starts turn on the player's debug lines, which most cases wait for.
    bool m_debugLines = true;
};

} // namespace vqapptest
