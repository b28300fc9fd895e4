/*
 * Frees what a factory owns and creates the concrete adapter.
 */
#include "adapter/QZKFactory.h"

#include "adapter/QZKWin.h"

#include <new>

QZKFactory::~QZKFactory()
{
    delete context;
    delete adapter;
}

QZKosAdapter* QZKwinFactory::CreateAdaptetLib()
{
    return new (std::nothrow) QZKWin;
}
