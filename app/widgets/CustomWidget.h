// A plain widget that paints the bundle's background picture over its whole area,
// stretched in both directions.
#pragma once

#include <QWidget>

class CustomWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CustomWidget(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
