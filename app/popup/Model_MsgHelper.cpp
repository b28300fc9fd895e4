/*
 * Keeps track of one live message helper and turns texts into pop-ups. The constructor registers
 * the object in liveHelper(), which current() and Msg() read, so the helper constructed last is
 * the one in use.
 */
#include "popup/Model_MsgHelper.h"

#include "popup/Widget_Popup.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace {

QPointer<Model_MsgHelper>& liveHelper()
{
    static QPointer<Model_MsgHelper> helper;
    return helper;
}

} // namespace

Model_MsgHelper::Model_MsgHelper(QObject* parent) : QObject(parent)
{
    liveHelper() = this;
}

Model_MsgHelper::~Model_MsgHelper()
{
    // A later helper may have taken the slot, so only the helper's own entry is cleared. Doing it
    // here stops Msg() from returning an object that is already being destroyed.
    if (liveHelper() == this)
        liveHelper() = nullptr;
}

Model_MsgHelper* Model_MsgHelper::current()
{
    return liveHelper();
}

Model_MsgHelper& Model_MsgHelper::operator<<(const QString& text)
{
    Popup(text, 0);
    return *this;
}

void Model_MsgHelper::Popup(const QString& text, int kind)
{
    if (text.isEmpty())
        return;
    // The pop-up has no parent and deletes itself after closing; only a refused kind is deleted
    // here, before it is shown.
    auto* popup = new Widget_Popup();
    if (!popup->setText(text, kind)) {
        delete popup;
        return;
    }
    // The available area's own origin is not added: the corner is taken from
    // its size alone.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // The size is fixed in the constructor and thus known before show(): an area of 1920 x 1040
    // puts the 200 x 150 pop-up at 1719, 890.
    popup->move(area.width() - popup->width() - 1, area.height() - popup->height());
    popup->show();
}

void Model_MsgHelper::WriteLine(const QString& text)
{
    emit writeLineRequest(text);
}

Model_MsgHelper* Msg()
{
    Model_MsgHelper* helper = Model_MsgHelper::current();
    if (!helper)
        helper = new Model_MsgHelper(nullptr);
    return helper;
}
