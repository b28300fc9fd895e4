// The player's start-up and shut-down around the main window: style sheet,
// adapter, program name, the edition ini files beside the executable, edition
// settings, language table and Qt translation; afterwards the libraries and the
// language table are released.
#pragma once

#include <QString>
#include <QTranslator>

#include <memory>

class QApplication;
class QSettings;
class QWidget;

class PlayerStartup
{
public:
    static constexpr char kStyleSheet[] = ":/qss/gray1/Software_gray1.qss";

    // The executable's folder and base name (its file name without the last
    // extension).
    PlayerStartup(const QString& exeFolder, const QString& exeBaseName);
    ~PlayerStartup();

    // Everything before the main window is built, in order: style sheet, adapter,
    // program name, ini files, company name, edition settings, language.
    void initialise(QApplication& app);

    // The window flags of the stay-on-top setting: 0 and 1 frameless, 2 frameless
    // and on top; any other value leaves the flags alone.
    static void ApplyWindowFlag(QWidget* window, int windowFlag);

    // After the event loop: releases the adapter, then the language table.
    void shutDown(int loopResult);

    const QString& workingIniPath() const { return m_workingIni; }

private:
    QString m_exeFolder;
    QString m_exeBaseName;
    QString m_workingIni;
    std::unique_ptr<QSettings> m_startupSettings;
    QTranslator m_translator;
};
