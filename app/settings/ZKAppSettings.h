// Edition settings: the edition flags that follow the company name, and the
// user's settings as typed items (key and default) over the working copy of the
// edition ini file.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

class ZKAppSettingItemBase
{
public:
    explicit ZKAppSettingItemBase(const QString& key) : m_key(key) {}
    virtual ~ZKAppSettingItemBase() = default;

    const QString& key() const { return m_key; }

    // The shared ini-format settings object on GlobalArg::settingConfigPath(),
    // created on first use; its path is taken then, so the start-up must store
    // the path before any item is touched.
    static QSettings* settings();

    // Drops the shared settings object (after syncing it) so that the next use
    // opens GlobalArg::settingConfigPath() again. For tests; the program never
    // re-points its settings.
    static void resetSharedSettings();

private:
    QString m_key;
};

template <typename T>
class ZKAppSettingItem : public ZKAppSettingItemBase
{
public:
    ZKAppSettingItem(const QString& key, const T& defaultValue)
        : ZKAppSettingItemBase(key), m_default(defaultValue)
    {
    }

    // The stored value converted to T (the default when the key is absent; 0,
    // false or empty text when the stored text does not convert).
    T value() const { return settings()->value(key(), QVariant::fromValue(m_default)).template value<T>(); }

    // Written to the shared settings object; it reaches the file on the next sync.
    void setValue(const T& v) { settings()->setValue(key(), QVariant::fromValue(v)); }

    const T& defaultValue() const { return m_default; }

private:
    T m_default;
};

class ZKAppSettings
{
public:
    static constexpr int kEditionCount = 17;

    // The process-wide settings, created on the first call beside the
    // executable (base folder = executable folder + "/" + program name + "File").
    static ZKAppSettings* instance();

    // Builds the settings on the given base folder and creates its picture and
    // video folders. instance() uses the executable's; tests give their own.
    explicit ZKAppSettings(const QString& baseFolder);

    // Sets the flag of the first company name that equals `company` (case
    // matters; an unknown name sets none) and stores the three values.
    void InitCampany(const QString& company, const QString& version, bool alarmSound);

    void sync();
    QString fileName() const;

    // The company name of edition flag `index` (0 to 16), empty outside.
    static QString editionCompanyName(int index);
    // The flag with that index, false outside 0 to 16.
    bool editionFlag(int index) const;

    const QString& baseFolder() const { return m_baseFolder; }

    // Edition flags, at most one set.
    bool m_bPemvask = false;
    bool m_bUQ = false;
    bool m_bTORVANE = false;
    bool m_bWEX = false;
    bool m_bMAVIK = false;
    bool m_bKESTAN = false;
    bool m_bQUINOR = false;
    bool m_bBROVANTIS = false;
    bool m_bCORMANTEL = false;
    bool m_bTuvex = false;
    bool m_bPELDORIAN = false;
    bool m_bOBRU = false;
    bool m_bSOLKI = false;
    bool m_bNERDAL = false;
    bool m_bFELSKAR = false;
    bool m_bMarquetil = false;
    bool m_bVELMO = false;

    QString m_companyName;
    QString m_version;
    bool m_alarmSound = false;

    ZKAppSettingItem<uint> m_languageMask;
    ZKAppSettingItem<uint> m_languageCurrent;
    ZKAppSettingItem<int> m_windowFlag;
    ZKAppSettingItem<int> m_playMode;
    ZKAppSettingItem<int> m_saveFileFlag;
    ZKAppSettingItem<int> m_recordFileTypeFlag;
    ZKAppSettingItem<int> m_captureFormat;
    ZKAppSettingItem<int> m_captureMode;
    ZKAppSettingItem<int> m_captureInterval;
    ZKAppSettingItem<int> m_captureNumber;
    ZKAppSettingItem<QString> m_picturePath;
    ZKAppSettingItem<QString> m_videoPath;
    ZKAppSettingItem<bool> m_hardware;

private:
    QString m_baseFolder;
};
