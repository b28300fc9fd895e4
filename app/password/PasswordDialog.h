// Asks for the password of a protected recording and hands the typed text back, with
// the context pointer the owner set, by a signal. It does not check the password.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

class PasswordDialog : public QDialog
{
    Q_OBJECT
public:
    explicit PasswordDialog(QWidget* parent = nullptr);

    // Empties the field and closes the dialog.
    void dismiss();

    QLabel* titleLabel() const { return m_pTitleLabel; }
    QLineEdit* passwordEdit() const { return m_pPasswordEdit; }
    QPushButton* okButton() const { return m_pOKButton; }
    QPushButton* cancelButton() const { return m_pCancelButton; }
    QAction* revealAction() const { return m_revealAction; }

    void* m_context = nullptr;

signals:
    void enterPasswordSignal(QString password, void* context);

public slots:
    void OnApplyBtnClicked();
    void OnCancelBtnClicked();

private:
    void buildForm();
    void onRevealToggled(bool shown);

    QWidget* m_container = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QLabel* m_pTitleLabel = nullptr;
    QLineEdit* m_pPasswordEdit = nullptr;
    QPushButton* m_pOKButton = nullptr;
    QPushButton* m_pCancelButton = nullptr;
    QAction* m_revealAction = nullptr;
    QIcon m_hiddenIcon;
    QIcon m_shownIcon;
};
