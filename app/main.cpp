// Stand-in start window until the player's own windows land.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("VQPlayer: the player windows are not built yet."));
    label.setMinimumSize(480, 120);
    label.setAlignment(Qt::AlignCenter);
    label.setWindowTitle(QStringLiteral("VQPlayer"));
    label.show();
    return app.exec();
}
