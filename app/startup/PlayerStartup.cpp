/*
 * Carries out the work on both sides of the event loop. initialise first settles which ini file is
 * in use, because the company name, version and alarm flag are read from it, and the language
 * number read after sync picks both the Qt translation and the language table. Paths and names
 * reach the rest of the program through GlobalArg, while the object itself keeps the QSettings and
 * the translator alive.
 */
#include "startup/PlayerStartup.h"

#include "adapter/QZKAdapter.h"
#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "settings/EditionIni.h"
#include "settings/GlobalArg.h"
#include "settings/ZKAppSettings.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QWidget>

namespace {

const char kStatusConfigName[] = "/statusConfig.ini";

QString ReadStyleSheet()
{
    QFile file(QString::fromLatin1(PlayerStartup::kStyleSheet));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace

PlayerStartup::PlayerStartup(const QString& exeFolder, const QString& exeBaseName)
    : m_exeFolder(QDir(exeFolder).absolutePath()), m_exeBaseName(exeBaseName)
{
}

// Defined here because QSettings is only declared in the header, and unique_ptr needs the complete
// type to delete it.
PlayerStartup::~PlayerStartup() = default;

void PlayerStartup::initialise(QApplication& app)
{
    app.setStyleSheet(ReadStyleSheet());
    QZKAdapterInit();
    // Appending keeps what the name already holds, so initialise must run only once per process.
    GlobalArg::programName().append(m_exeBaseName);

    const EditionIniFiles ini = SettleEditionIni(m_exeFolder, m_exeBaseName);
    m_workingIni = ini.working;
    m_startupSettings.reset(new QSettings(ini.working, QSettings::IniFormat));
    GlobalArg::settingConfigPath() = ini.working;
    GlobalArg::statusConfigPath() = m_exeFolder + kStatusConfigName;

    const QString company =
        m_startupSettings->value("function-customize/company_name", QStringLiteral("software")).toString();
    GlobalArg::companyName().append(company);

    ZKAppSettings* settings = ZKAppSettings::instance();
    const QString version = m_startupSettings->value("function-customize/version", QStringLiteral("1.0.0")).toString();
    const bool alarmSound = m_startupSettings->value("function-customize/AlarmSound", false).toBool();
    settings->InitCampany(company, version, alarmSound);
    settings->sync();

    const uint language = settings->m_languageCurrent.value();
    const QString qtTranslation = QtTranslationFileName(language);
    if (!qtTranslation.isEmpty())
        m_translator.load(m_exeFolder + qtTranslation);
    // The application does not take ownership of the translator, so it is a member; left unloaded,
    // it simply finds no texts.
    app.installTranslator(&m_translator);
    InitXmlLanguage(m_exeFolder + LanguageFileName(language, *settings));
}

void PlayerStartup::ApplyWindowFlag(QWidget* window, int windowFlag)
{
    // setWindowFlags replaces the former flags and hides a visible window, so the caller has to
    // show it again.
    if (windowFlag == 0 || windowFlag == 1)
        window->setWindowFlags(Qt::FramelessWindowHint);
    else if (windowFlag == 2)
        window->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
}

void PlayerStartup::shutDown(int loopResult)
{
    QZKAdapterRelease();
    UnInitXmlLanguage();
    qCDebug(vqPlayerLog).noquote() << "window close~~~~~~~~result = " + QString::number(loopResult);
}
