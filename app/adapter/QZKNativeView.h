// The native window of a widget, as the play library takes it.
#pragma once

#include <QWidget>

#include <cstdint>

inline void* QZKNativeView(QWidget* widget)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(widget->winId()));
}
