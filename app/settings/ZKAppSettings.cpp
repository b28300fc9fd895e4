/*
 * Maps the company name to one edition flag and keeps the user's settings as key and default pairs
 * over one shared ini object. Reads and writes of an item go through settings(), which opens the
 * ini file on first use, while the edition flags and version live only in memory. instance()
 * builds the process-wide object beside the executable, so the program name and the ini path must
 * be stored before it or an item is used. InitCampany() then sets the flag that other code tests.
 */
#include "settings/ZKAppSettings.h"

#include "log/PlayerLog.h"
#include "settings/GlobalArg.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace {

// Guards creating and dropping the shared object. The lock ends before the caller uses the
// returned pointer, so no one may keep that pointer across resetSharedSettings().
QMutex& sharedSettingsMutex()
{
    static QMutex mutex;
    return mutex;
}

std::unique_ptr<QSettings>& sharedSettings()
{
    static std::unique_ptr<QSettings> settings;
    return settings;
}

// Pairs a name with a pointer to member, so one table serves both the name lookup and the access
// by index.
struct EditionEntry {
    const char* company;
    bool ZKAppSettings::*flag;
};

// Compared in this order; the first equal name wins.
const EditionEntry kEditions[ZKAppSettings::kEditionCount] = {
    {"Pemvask", &ZKAppSettings::m_bPemvask},
    {"UQ", &ZKAppSettings::m_bUQ},
    {"TORVANE", &ZKAppSettings::m_bTORVANE},
    {"WEX", &ZKAppSettings::m_bWEX},
    {"MAVIK", &ZKAppSettings::m_bMAVIK},
    {"KESTAN", &ZKAppSettings::m_bKESTAN},
    {"QUINOR", &ZKAppSettings::m_bQUINOR},
    {"BROVANTIS", &ZKAppSettings::m_bBROVANTIS},
    {"CORMANTEL", &ZKAppSettings::m_bCORMANTEL},
    {"Tuvex", &ZKAppSettings::m_bTuvex},
    {"PELDORIAN", &ZKAppSettings::m_bPELDORIAN},
    {"OBRU", &ZKAppSettings::m_bOBRU},
    {"SOLKI", &ZKAppSettings::m_bSOLKI},
    {"NERDAL", &ZKAppSettings::m_bNERDAL},
    {"FELSKAR", &ZKAppSettings::m_bFELSKAR},
    {"Marquetil", &ZKAppSettings::m_bMarquetil},
    {"VELMO", &ZKAppSettings::m_bVELMO},
};

const char kPictureFolder[] = "/picture";
const char kVideoFolder[] = "/video";

} // namespace

QSettings* ZKAppSettingItemBase::settings()
{
    QMutexLocker lock(&sharedSettingsMutex());
    auto& settings = sharedSettings();
    if (!settings)
        settings.reset(new QSettings(GlobalArg::settingConfigPath(), QSettings::IniFormat));
    return settings.get();
}

void ZKAppSettingItemBase::resetSharedSettings()
{
    QMutexLocker lock(&sharedSettingsMutex());
    auto& settings = sharedSettings();
    if (settings)
        settings->sync();
    settings.reset();
}

ZKAppSettings* ZKAppSettings::instance()
{
    // Built once, from the program name at the first call; with folder /opt/app and name Player
    // the base folder is /opt/app/PlayerFile.
    static ZKAppSettings settings(QCoreApplication::applicationDirPath() + "/" + GlobalArg::programName() + "File");
    return &settings;
}

// The items only record key and default here and read nothing from the ini file. The folders
// created below are the default ones; a stored file/picture or file/video value may point
// elsewhere.
ZKAppSettings::ZKAppSettings(const QString& baseFolder)
    : m_languageMask("function-customize/LanguageMask", 0u),
      m_languageCurrent("function-customize/LanguageCurrent", 0u),
      m_windowFlag("function-customize/WindowFlag", 0),
      m_playMode("function-customize/PlayMode", 0),
      m_saveFileFlag("function-customize/SaveFileFlag", 0),
      m_recordFileTypeFlag("function-customize/RecordFileTypeFlag", 3),
      m_captureFormat("function-customize/CaptureFormat", 0),
      m_captureMode("function-customize/CaptureMode", 0),
      m_captureInterval("function-customize/CaptureInterval", 0),
      m_captureNumber("function-customize/CaptureNumber", 0),
      m_picturePath("file/picture", baseFolder + kPictureFolder),
      m_videoPath("file/video", baseFolder + kVideoFolder),
      m_hardware("function-customize/Hardware", true),
      m_baseFolder(baseFolder)
{
    qCDebug(vqPlayerLog).noquote() << "basePath = " + baseFolder;
    QDir dir;
    if (!dir.exists(baseFolder))
        dir.mkpath(baseFolder);
    const QString picture = baseFolder + kPictureFolder;
    if (!dir.exists(picture))
        dir.mkpath(picture);
    const QString video = baseFolder + kVideoFolder;
    // mkdir() creates a single level, which is enough because the base folder was created above.
    if (!dir.exists(video))
        dir.mkdir(video);
}

void ZKAppSettings::InitCampany(const QString& company, const QString& version, bool alarmSound)
{
    for (const EditionEntry& entry : kEditions) {
        if (company == QLatin1String(entry.company)) {
            // Flags are set here and not cleared, so the rule of at most one set flag relies on a
            // single company name per object.
            this->*entry.flag = true;
            break;
        }
    }
    m_companyName = company;
    m_version = version;
    m_alarmSound = alarmSound;
    qCDebug(vqPlayerLog).noquote() << "int " << (alarmSound ? "true" : "false") << version << company;
}

void ZKAppSettings::sync()
{
    ZKAppSettingItemBase::settings()->sync();
}

QString ZKAppSettings::fileName() const
{
    return ZKAppSettingItemBase::settings()->fileName();
}

QString ZKAppSettings::editionCompanyName(int index)
{
    // Keeps the table access in range: 0 gives Pemvask, 16 gives VELMO, and -1 or 17 gives an
    // empty text.
    if (index < 0 || index >= kEditionCount)
        return QString();
    return QLatin1String(kEditions[index].company);
}

bool ZKAppSettings::editionFlag(int index) const
{
    if (index < 0 || index >= kEditionCount)
        return false;
    return this->*kEditions[index].flag;
}
