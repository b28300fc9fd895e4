/*
 * Fills the form built by Ui_Widget_About with the icon, the version and the information text, and
 * hides the box when its close button is clicked. Both texts come from static functions that read
 * the shared settings, so they can also be asked for without a box.
 */
#include "widgets/Widget_About.h"

#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "settings/ZKAppSettings.h"
#include "widgets/Ui_Widget_About.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>
#include <QtGlobal>

namespace {

constexpr int kTextVersion = 77;
const char kIconFile[] = "window.png";
const char kVelmoWebAddress[] = "www.velmo-video.example";

} // namespace

Widget_About::Widget_About(QWidget* parent) : QFrame(parent), m_ui(new Ui_Widget_About)
{
    // Comes first because it creates the widgets that the lines below fill.
    m_ui->setupUi(this);
    setObjectName("AboutWidget");

    const QString executable = QCoreApplication::applicationFilePath();
    // Keeps the path up to and including the last slash: /opt/app/player gives
    // /opt/app/window.png.
    const QString icon = executable.left(executable.lastIndexOf('/') + 1) + kIconFile;
    qCDebug(vqPlayerLog).noquote() << "strIcon = " + icon;
    m_ui->m_pLabIcon->setScaledContents(true);
    m_ui->m_pLabIcon->setPixmap(QPixmap(icon));

    m_ui->m_pLabVersion->setText(LoadStringFromID(kTextVersion) + version());
    m_ui->m_pLabelInfo->setText(informationText());

    // Replaces the name given by setupUi with the one the title bar's menu, minimise and close
    // buttons carry, so a style rule by that name matches them all.
    m_ui->m_pBtnClose->setObjectName("ToolButton0");
    m_ui->m_pBtnClose->setStyleSheet("background-image:url(:/icons/gray1/exit.png)");
    connect(m_ui->m_pBtnClose, &QToolButton::clicked, this, &Widget_About::OnCloseClicked);
}

Widget_About::~Widget_About()
{
    // Frees only the holder of the pointers; the widgets are children of this frame and go with
    // it.
    delete m_ui;
}

QString Widget_About::version()
{
    const ZKAppSettings* settings = ZKAppSettings::instance();
    if (!settings->m_version.isEmpty())
        return settings->m_version;
    return ZKAppSettingItem<QString>("function-customize/version", "1.0.0").value();
}

QString Widget_About::informationText()
{
    if (ZKAppSettings::instance()->m_bVELMO)
        return QStringLiteral("Velmo Video Player\n") + kVelmoWebAddress;
    // The toolkit the program runs on, as the running library reports it.
    return QStringLiteral("This program uses Qt %1 (www.qt.io).\n"
                          "Qt is a toolkit of The Qt Company Ltd.\n"
                          "Qt is used under the GNU LGPLv3.")
        .arg(QString::fromLatin1(qVersion()));
}

void Widget_About::OnCloseClicked()
{
    hide();
}
