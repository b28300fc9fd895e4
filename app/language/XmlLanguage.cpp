/*
 * Keeps the numbered texts of one language file in memory and picks the file names that belong to
 * a language. The free functions share a single table held by processTable: InitXmlLanguage
 * replaces it, ReloadLanguage refills it and UnInitXmlLanguage drops it. A lookup while there is
 * no table gives an empty string. The two file name functions do not touch the table.
 */
#include "language/XmlLanguage.h"

#include "log/PlayerLog.h"
#include "settings/ZKAppSettings.h"

#include <QDebug>
#include <QFile>
#include <QXmlStreamReader>

#include <memory>

namespace {

// The pointer is created on the first call and stays null until InitXmlLanguage or ReloadLanguage
// makes a table.
std::unique_ptr<CXmlLanguage>& processTable()
{
    static std::unique_ptr<CXmlLanguage> table;
    return table;
}

// Current-language item values: one bit per language.
enum LanguageBit : uint {
    // The functions below compare whole values and do not test bits, so 3 (two bits set) matches
    // no case and gives an empty name.
    kEnglish = 1u << 0,
    kChineseSimplified = 1u << 1,
    kRussian = 1u << 2,
    kGerman = 1u << 3,
    kChineseTraditional = 1u << 4,
    kJapanese = 1u << 5,
    kPortuguese = 1u << 6,
};

} // namespace

void CXmlLanguage::ReadXml(const QString& path)
{
    qCDebug(vqPlayerLog).noquote() << "strPath = " + path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QXmlStreamReader reader(&file);
    while (!reader.atEnd() && !reader.hasError()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() != QLatin1String("string"))
            continue;
        // A child element inside a text is an error: the text before it still
        // counts, and the reading ends with the error.
        m_texts.append(reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement));
    }
    // ReadXml appends, so this is the total over all reads: 10 texts followed by a file with 5
    // give 15.
    m_count = m_texts.size();
}

QString CXmlLanguage::LoadStringFromID(int id) const
{
    if (id < 0 || id >= m_texts.size())
        return QString();
    return m_texts.at(id);
}

void CXmlLanguage::ReloadLanguage(const QString& path)
{
    // Emptied before the file is opened, so a file that cannot be opened leaves an empty table and
    // not the old texts.
    m_texts.clear();
    m_count = 0;
    ReadXml(path);
}

void InitXmlLanguage(const QString& path)
{
    auto& table = processTable();
    table.reset(new CXmlLanguage);
    table->ReadXml(path);
}

QString LoadStringFromID(int id)
{
    const auto& table = processTable();
    return table ? table->LoadStringFromID(id) : QString();
}

void ReloadLanguage(const QString& path)
{
    auto& table = processTable();
    // Makes the call work without an earlier InitXmlLanguage, or after UnInitXmlLanguage.
    if (!table)
        table.reset(new CXmlLanguage);
    table->ReloadLanguage(path);
}

void UnInitXmlLanguage()
{
    processTable().reset();
}

QString LanguageFileName(uint languageCurrent, const ZKAppSettings& settings)
{
    switch (languageCurrent) {
    case kEnglish:
        // The order decides when both flags are set: the WEX file wins.
        if (settings.m_bWEX)
            return "/Language/ENU_WEX.xml";
        if (settings.m_bOBRU)
            return "/Language/ENU_obru.xml";
        return "/Language/ENU.xml";
    case kChineseSimplified:
        return "/Language/CHS.xml";
    case kRussian:
        return settings.m_bTORVANE ? "/Language/RUS_TORVANE.xml" : QString();
    case kGerman:
        return settings.m_bQUINOR ? "/Language/GER_Quinor.xml" : "/Language/GER.xml";
    case kChineseTraditional:
        return "/Language/CH-T.xml";
    case kJapanese:
        return "/Language/JAP.xml";
    case kPortuguese:
        return settings.m_bTuvex ? "/Language/PTB_TUVEX.xml" : QString();
    default:
        return QString();
    }
}

QString QtTranslationFileName(uint languageCurrent)
{
    // The edition plays no part here: kRussian gives "/qt_ru.qm" even where LanguageFileName
    // returns an empty name.
    switch (languageCurrent) {
    case kChineseSimplified:
        return "/qt_zh_CN.qm";
    case kRussian:
        return "/qt_ru.qm";
    case kGerman:
        return "/qt_de.qm";
    case kPortuguese:
        return "/qt_pt.qm";
    default:
        return QString();
    }
}
