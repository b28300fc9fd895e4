// Helpers of the title bar, about box and settings dialog tests.
#pragma once

#include "app_test_util.h"
#include "language/XmlLanguage.h"
#include "popup_test_util.h"
#include "settings/ZKAppSettings.h"

#include <QMessageLogContext>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStringList>

namespace vqapptest {

// The delivered English texts, the edition flags cleared, and a fresh ini file.
class WidgetSettingsTest : public SettingsTest
{
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        InitXmlLanguage(QStringLiteral(VQ_APP_SOURCE_DIR) + "/delivered/Language/ENU.xml");
        ClearEditions();
        ZKAppSettings::instance()->m_version.clear();
    }
    void TearDown() override
    {
        CloseAllPopups();
        ClearEditions();
        UnInitXmlLanguage();
        SettingsTest::TearDown();
    }

    static void ClearEditions()
    {
        ZKAppSettings* s = ZKAppSettings::instance();
        s->m_bPemvask = s->m_bUQ = s->m_bTORVANE = s->m_bWEX = s->m_bMAVIK = s->m_bKESTAN = false;
        s->m_bQUINOR = s->m_bBROVANTIS = s->m_bCORMANTEL = s->m_bTuvex = s->m_bPELDORIAN = false;
        s->m_bOBRU = s->m_bSOLKI = s->m_bNERDAL = s->m_bFELSKAR = s->m_bMarquetil = s->m_bVELMO = false;
    }

    // The ini file as another reader sees it after the shared object is synced.
    QVariant IniValue(const QString& key)
    {
        ZKAppSettings::instance()->sync();
        QSettings reader(GlobalArg::settingConfigPath(), QSettings::IniFormat);
        return reader.value(key);
    }

    void WriteIni(const QByteArray& text)
    {
        WriteFile(GlobalArg::settingConfigPath(), text);
        UseIni(GlobalArg::settingConfigPath());
    }
};

inline QStringList PopupTexts()
{
    QStringList texts;
    for (Widget_Popup* p : Popups())
        texts.append(p->text());
    return texts;
}

// Collects the messages Qt and the program write while it lives.
class MessageLog
{
public:
    MessageLog() { s_log = this; s_previous = qInstallMessageHandler(&MessageLog::Handler); }
    ~MessageLog() { qInstallMessageHandler(s_previous); s_log = nullptr; }

    QStringList lines(QtMsgType type) const
    {
        QMutexLocker lock(&m_mutex);
        QStringList found;
        for (const auto& entry : m_entries) {
            if (entry.first == type)
                found.append(entry.second);
        }
        return found;
    }

private:
    static void Handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (MessageLog* log = s_log) {
            QMutexLocker lock(&log->m_mutex);
            log->m_entries.append({type, text});
        }
    }

    mutable QMutex m_mutex;
    QList<QPair<QtMsgType, QString>> m_entries;
    static inline MessageLog* s_log = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace vqapptest
