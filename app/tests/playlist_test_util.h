// Helpers shared by the file-list and start-page tests on an X display.
#pragma once

#include "app_test_util.h"

#include "language/XmlLanguage.h"
#include "settings/ZKAppSettings.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace vqapptest {

// Delivers a drag entering `target` and its drop there, as the window system
// would; returns whether the entering drag was accepted. Takes the data.
inline bool DropOn(QWidget* target, QMimeData* rawData, const QPoint& at = QPoint(5, 5))
{
    std::unique_ptr<QMimeData> owned(rawData);
    QMimeData* data = owned.get();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return enter.isAccepted();
}

inline QMimeData* UrlData(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(path.contains("://") ? QUrl(path) : QUrl::fromLocalFile(path));
    data->setUrls(urls);
    return data;
}

// Settings in a fresh folder, the English texts, the application's style sheet
// and the default edition; the edition flags are put back afterwards.
class AppWidgetTest : public SettingsTest
{
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        InitXmlLanguage(QString(VQ_APP_SOURCE_DIR) + "/delivered/Language/ENU.xml");
        QFile sheet(":/qss/gray1/Software_gray1.qss");
        ASSERT_TRUE(sheet.open(QIODevice::ReadOnly));
        qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
        QCursor::setPos(1270, 1010); // far from the widgets
        SetEdition(-1);
    }
    void TearDown() override
    {
        SetEdition(-1);
        qApp->setStyleSheet(QString());
        UnInitXmlLanguage();
        SettingsTest::TearDown();
    }

    // Only the edition flag with that index is set (none for -1).
    static void SetEdition(int flag)
    {
        ZKAppSettings* settings = ZKAppSettings::instance();
        for (bool* f : {&settings->m_bPemvask, &settings->m_bUQ, &settings->m_bTORVANE, &settings->m_bWEX,
                        &settings->m_bMAVIK, &settings->m_bKESTAN, &settings->m_bQUINOR, &settings->m_bBROVANTIS,
                        &settings->m_bCORMANTEL, &settings->m_bTuvex, &settings->m_bPELDORIAN, &settings->m_bOBRU,
                        &settings->m_bSOLKI, &settings->m_bNERDAL, &settings->m_bFELSKAR, &settings->m_bMarquetil,
                        &settings->m_bVELMO})
            *f = false;
        if (flag == 3)
            settings->m_bWEX = true;
    }

    // A small file (no recording) in the test folder, or in a sub-folder.
    QString MakeFile(const QString& name, const QString& folder = QString())
    {
        QString dir = m_dir.path();
        if (!folder.isEmpty()) {
            QDir(dir).mkpath(folder);
            dir += "/" + folder;
        }
        const QString path = dir + "/" + name;
        WriteFile(path, "abc");
        return path;
    }
};

} // namespace vqapptest
