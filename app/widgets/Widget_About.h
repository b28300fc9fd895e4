// The about box: the edition's icon, the program version and an information text
// chosen by edition. Created once by the title bar, hidden between uses.
#pragma once

#include <QFrame>
#include <QString>

class Ui_Widget_About;

class Widget_About : public QFrame
{
    Q_OBJECT
public:
    explicit Widget_About(QWidget* parent = nullptr);
    ~Widget_About() override;

    const Ui_Widget_About* form() const { return m_ui; }

    // The information text of the edition that the settings carry.
    static QString informationText();
    // The version the box shows: the one the start-up stored, else the ini's.
    static QString version();

public slots:
    void OnCloseClicked();

private:
    Ui_Widget_About* m_ui = nullptr;
};
