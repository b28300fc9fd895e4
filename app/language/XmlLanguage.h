// The language table: every user-visible text of the windows is a number into
// it. The texts are those of the "string" elements of a language file beside the
// executable, numbered from 0 in document order whatever their depth.
#pragma once

#include <QString>
#include <QStringList>

class ZKAppSettings;

class CXmlLanguage
{
public:
    // Appends the "string" texts of the file to the table; a file that cannot be
    // opened adds nothing, a malformed one the texts before its first error.
    void ReadXml(const QString& path);
    // The text with that id; empty for an id outside the table.
    QString LoadStringFromID(int id) const;
    // Empties the table and reads the file into it.
    void ReloadLanguage(const QString& path);

    int count() const { return m_count; }

private:
    int m_count = 0;
    QStringList m_texts;
};

// The process-wide table.
void InitXmlLanguage(const QString& path);
QString LoadStringFromID(int id);
void ReloadLanguage(const QString& path);
void UnInitXmlLanguage();

// The language file name (such as "/Language/ENU.xml", to be appended to the
// executable's folder) for the current-language item value in the edition that
// `settings` carries; empty when that language has no file in the edition.
QString LanguageFileName(uint languageCurrent, const ZKAppSettings& settings);

// The Qt translation file name (such as "/qt_de.qm") for the current-language
// item value; empty when the language has none.
QString QtTranslationFileName(uint languageCurrent);
