// Starting the embedded interpreter and loading the script into it.
// Thread: the server's main thread (the one that loads the module).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

class CPythonRuntime {
 public:
  // Starts the interpreter once per process, with the `workshop` module
  // built in and `script` as sys.argv[0]; later calls only give the first
  // call's result. False with a line on standard error when it fails.
  static bool Start(const std::string& script);

  // Imports the script as a module named after its file (its directory goes
  // first on sys.path). The module (a new reference), or nullptr with the
  // traceback on standard error.
  // REQUIRES: the GIL.
  static PyObject* Import(const std::string& script);

  // Prints the pending exception's traceback on standard error and clears
  // it. Unlike PyErr_Print, a SystemExit does not end the process.
  // REQUIRES: the GIL.
  static void PrintException();
};
