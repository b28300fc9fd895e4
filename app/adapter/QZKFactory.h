// The adapter handle: owns one adapter object, the play context of a local play opened
// through it and the connection handle of a device connection.
#pragma once

#include "adapter/QZKAdapterTypes.h"

class QZKosAdapter;

class QZKFactory {
public:
    QZKFactory() = default;
    // Frees the context record (nothing it refers to), then the adapter.
    virtual ~QZKFactory();
    virtual QZKosAdapter* CreateAdaptetLib() = 0;

    QZKFactory(const QZKFactory&) = delete;
    QZKFactory& operator=(const QZKFactory&) = delete;

    QZKosAdapter* adapter = nullptr;
    _ZK_PREVIEW_* context = nullptr;
    void* connection = nullptr;
};

class QZKwinFactory : public QZKFactory {
public:
    // A new QZKWin (NULL when it cannot be allocated).
    QZKosAdapter* CreateAdaptetLib() override;
};
