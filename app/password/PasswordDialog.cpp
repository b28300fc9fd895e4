/*
 * Builds the form in code, fills in the translated texts and wires the buttons. OK sends the typed
 * text and the owner's context pointer out by signal and leaves the dialog open, so closing it
 * afterwards is up to the receiver, through dismiss(). Cancel closes without sending anything.
 */
#include "password/PasswordDialog.h"

#include "language/XmlLanguage.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

constexpr int kTitleTextId = 83;
constexpr int kOkTextId = 42;
constexpr int kCancelTextId = 43;

} // namespace

PasswordDialog::PasswordDialog(QWidget* parent) : QDialog(parent)
{
    // Must come first: the lines below use the widgets it creates and replace its placeholder
    // texts.
    buildForm();
    setObjectName("PasswordDialog");
    m_pTitleLabel->setObjectName("TitleLab");
    m_pTitleLabel->setText(LoadStringFromID(kTitleTextId));
    // Both buttons carry the same object name, so looking one up by name is ambiguous; okButton()
    // and cancelButton() tell them apart.
    m_pOKButton->setObjectName("PushButton");
    m_pCancelButton->setObjectName("PushButton");
    m_pOKButton->setText(LoadStringFromID(kOkTextId));
    m_pCancelButton->setText(LoadStringFromID(kCancelTextId));

    m_hiddenIcon = QIcon(":/icons/gray1/Invisible.png");
    m_shownIcon = QIcon(":/icons/gray1/Visible.png");
    m_revealAction = new QAction(m_hiddenIcon, QString(), this);
    // Being checkable, the action flips its state on each click and emits toggled with the new
    // value, which is all onRevealToggled needs.
    m_revealAction->setCheckable(true);
    m_pPasswordEdit->addAction(m_revealAction, QLineEdit::TrailingPosition);
    connect(m_revealAction, &QAction::toggled, this, &PasswordDialog::onRevealToggled);

    connect(m_pOKButton, &QPushButton::clicked, this, &PasswordDialog::OnApplyBtnClicked);
    connect(m_pCancelButton, &QPushButton::clicked, this, &PasswordDialog::OnCancelBtnClicked);
}

void PasswordDialog::buildForm()
{
    resize(329, 176);
    setWindowTitle("Dialog");
    m_container = new QWidget(this);
    m_container->setObjectName("verticalLayoutWidget");
    // The layout belongs to this container with its fixed geometry, not to the dialog, so resizing
    // the dialog does not move or stretch the widgets.
    m_container->setGeometry(10, 10, 320, 170);
    m_layout = new QVBoxLayout(m_container);
    m_layout->setObjectName("verticalLayout");
    m_layout->setContentsMargins(0, 0, 0, 0);

    m_pTitleLabel = new QLabel("TextLabel", m_container);
    m_pTitleLabel->setMaximumHeight(28);
    m_pTitleLabel->setAlignment(Qt::AlignCenter);
    m_layout->addWidget(m_pTitleLabel);
    m_layout->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* fieldRow = new QHBoxLayout();
    fieldRow->setObjectName("horizontalLayout_2");
    // Equal expanding spacers on both sides keep the fixed-width field centred.
    fieldRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pPasswordEdit = new QLineEdit(m_container);
    m_pPasswordEdit->setFixedWidth(150);
    m_pPasswordEdit->setEchoMode(QLineEdit::Password);
    fieldRow->addWidget(m_pPasswordEdit);
    fieldRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_layout->addLayout(fieldRow);
    m_layout->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* buttonRow = new QHBoxLayout();
    buttonRow->setObjectName("horizontalLayout");
    buttonRow->addItem(new QSpacerItem(8, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    m_pOKButton = new QPushButton("PushButton", m_container);
    m_pOKButton->setFixedHeight(28);
    buttonRow->addWidget(m_pOKButton);
    buttonRow->addItem(new QSpacerItem(16, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    m_pCancelButton = new QPushButton("PushButton", m_container);
    m_pCancelButton->setFixedHeight(28);
    buttonRow->addWidget(m_pCancelButton);
    buttonRow->addItem(new QSpacerItem(8, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    m_layout->addLayout(buttonRow);
}

// Changes only how the text is displayed; the typed characters stay as they are.
void PasswordDialog::onRevealToggled(bool shown)
{
    m_pPasswordEdit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    m_revealAction->setIcon(shown ? m_shownIcon : m_hiddenIcon);
}

void PasswordDialog::OnApplyBtnClicked()
{
    // The context pointer is neither read nor freed here, so what it points to must live until the
    // receiver is done with it.
    emit enterPasswordSignal(m_pPasswordEdit->text(), m_context);
}

void PasswordDialog::OnCancelBtnClicked()
{
    close();
}

void PasswordDialog::dismiss()
{
    m_pPasswordEdit->clear();
    close();
}
