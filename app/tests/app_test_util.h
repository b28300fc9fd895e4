// Helpers shared by the application's tests.
#pragma once

#include "settings/GlobalArg.h"
#include "settings/ZKAppSettings.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Readable QStrings in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace vqapptest {

inline void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Points the shared settings object at an ini file of a fresh folder.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        UseIni(m_dir.filePath("vqplayerEx.ini"));
    }
    void TearDown() override { ZKAppSettingItemBase::resetSharedSettings(); }

    void UseIni(const QString& path)
    {
        ZKAppSettingItemBase::resetSharedSettings();
        GlobalArg::settingConfigPath() = path;
    }
    QString Path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

} // namespace vqapptest
