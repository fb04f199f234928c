// The embedded module `workshop`: one function per ILogicCore operation, in
// Python naming, and subscriptions to the server's change feed, for the
// script to import.
// Thread: its functions work on the server's main thread only; anywhere else
// they raise RuntimeError.
#pragma once

#include <Python.h>

// The module's init function, for PyImport_AppendInittab.
extern "C" PyObject* InitWorkshopModule();
